"""Writes the seed corpus of the wav_reader fuzzer (run from the repository
top folder): a few small RIFF/WAVE files covering the PCM and float depths,
the extensible fmt chunk, an odd chunk before the data and a truncated
chunk."""
import os
import struct

OUT = "fuzz/corpus/wav_reader"


def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def fmt(tag, ch, rate, align, bits, extra=b""):
    return chunk(b"fmt ", struct.pack("<HHIIHH", tag, ch, rate, rate * align, align, bits) + extra)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


GUID_PCM = bytes.fromhex("0100000000001000800000aa00389b71")
files = {
    "pcm16_stereo.wav": riff(fmt(1, 2, 48000, 4, 16), chunk(b"data", struct.pack("<4h", 0, -32768, 32767, 100))),
    "pcm24_ext.wav": riff(fmt(0xFFFE, 1, 48000, 3, 24, struct.pack("<HHI", 22, 24, 4) + GUID_PCM),
                          chunk(b"data", bytes.fromhex("000080ffff7f000040"))),
    "float32_list.wav": riff(fmt(3, 1, 44100, 4, 32), chunk(b"LIST", b"abc"),
                             chunk(b"data", struct.pack("<3f", 0.5, -1.0, 2.0))),
    "float64.wav": riff(fmt(3, 1, 8000, 8, 64), chunk(b"data", struct.pack("<2d", 0.25, -0.75))),
    "truncated.wav": riff(fmt(1, 1, 8000, 2, 16), chunk(b"data", b"\0\0"), chunk(b"junk", b"\1\2", 99)),
}
os.makedirs(OUT, exist_ok=True)
for name, data in files.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
