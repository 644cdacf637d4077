#!/usr/bin/python3
"""Writes the seed inputs of the speaker_panner fuzzer into
fuzz/corpus/speaker_panner/ (run from anywhere)."""
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "..", "corpus", "speaker_panner")
os.makedirs(out, exist_ok=True)


def seed(name, layout, shape, present, extra):
    rng = random.Random(name)
    body = bytes([layout, 0, shape, present]) + bytes(extra)
    # Room for the PCM and event bytes that the target reads next.
    body += bytes(rng.randrange(256) for _ in range(600))
    with open(os.path.join(out, name), "wb") as f:
        f.write(body)


# layout index, shape (blocks in bits 0..2 (x 16 samples), events in bits 4..5), present bits
seed("stereo_one_event", 0, 0x12, 0x02, [])
seed("five_one_two_events_controls", 3, 0x24, 0x03, [0x00, 2, 0])
seed("nine_one_six_raw_controls", 10, 0x16, 0x03, [0x07])
seed("null_gains_regions", 6, 0x32, 0xC2, [])
