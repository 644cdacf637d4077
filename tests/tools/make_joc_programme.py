#!/usr/bin/python3
"""Writes a short E-AC-3 JOC programme whose expected conversion is known.

The scene: every core channel carries a tone of its own; the JOC payload
(EMDF payload ID 14) routes one chosen core channel into each object with a
known coefficient; the OAMD payload (ID 11) moves the objects along known
circles with a ramp (or holds those given with --place where they are),
declares the bed (LFE, or a 5.1 bed for a bed-only
programme) and carries a trim element (none with --no-trim).  With --blocks N every update
carries N metadata blocks spread evenly over the frame (block b at
32 * (48 * b // N) samples past the update's offset), each with the
positions of its own moment.

Two ways to the core:
  * 5 core channels (downmix configurations 0 and 3): the 5.1 core is made
    here as PCM and encoded by ffmpeg (-c:a eac3); an EMDF container with
    both payloads is then inserted before the last three bytes of every
    syncframe, the frame-size field is patched and crc2 rewritten.
  * 7 core channels (configurations 1, 2 and 4), which ffmpeg cannot encode:
    synthetic syncframes (an independent 5.1 substream carrying the container
    and a dependent substream whose chanmap adds the extra pair); the core PCM
    is the generated PCM itself and must be supplied to the conversion.

Outputs in --out-dir, all named after --name:
  NAME.ec3               the elementary stream
  NAME.core_f32le.raw    the core PCM the conversion works from (interleaved
                         float32, channels in ascending speaker-mask order:
                         5.1 L R C LFE Ls Rs; configuration 1 L R C LFE Lrs Rrs
                         Ls Rs; configurations 2/4 L R C LFE Ls Rs Vhl Vhr).
                         For ffmpeg cores this is ffmpeg's decode of NAME.ec3.
  NAME.scene.json        the scene and the expected per-frame values
  NAME.expect.txt        the same as plain lines of words and numbers (read
                         by the C++ end-to-end tests, tests/e2e/programme.h)
  NAME.plain.ec3         (--keep-plain, ffmpeg cores) the stream before the
                         containers were inserted
  NAME.source_f32le.raw  (--keep-plain, ffmpeg cores) the PCM given to ffmpeg
  NAME.mp4 / .m4a / .mkv (--container) the stream copied into a container

Run with /usr/bin/python3 (numpy).
"""

import argparse
import json
import math
import os
import subprocess
import sys

import numpy as np

SAMPLE_RATE = 48000
FRAME_SAMPLES = 1536
# The data folder beside the repository, unless KYR_DATA_DIR names another.
DATA_DIR = os.environ.get("KYR_DATA_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "data")
DEFAULT_TREES = os.path.normpath(os.path.join(DATA_DIR, "joc-huffman-trees.txt"))


# --------------------------------------------------------------------------
# Bits
# --------------------------------------------------------------------------

class Bits:
    """Most-significant-bit-first bit writer."""

    def __init__(self):
        self.bits = []

    def put(self, value, width):
        if width < 0 or value < 0 or (width < 64 and value >= (1 << width)):
            raise ValueError(f"value {value} does not fit in {width} bits")
        for i in range(width - 1, -1, -1):
            self.bits.append((value >> i) & 1)
        return self

    def bit(self, flag):
        self.bits.append(1 if flag else 0)
        return self

    def extend(self, other):
        self.bits.extend(other.bits)
        return self

    def code(self, code):
        """A Huffman code given as a string of '0'/'1'."""
        self.bits.extend(1 if c == "1" else 0 for c in code)
        return self

    def variable_bits(self, value, n):
        """variable_bits(n): groups of n bits, each followed by a flag; the
        reader forms value = ((g0 + 1) << n) + g1 ... ."""
        groups = [value % (1 << n)]
        v = value
        while v >= (1 << n):
            v = v // (1 << n) - 1
            groups.append(v % (1 << n))
        for i in range(len(groups) - 1, -1, -1):
            self.put(groups[i], n)
            self.bit(i != 0)
        return self

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)
        return self

    def __len__(self):
        return len(self.bits)

    def to_bytes(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        out = bytearray()
        for i in range(0, len(padded), 8):
            byte = 0
            for b in padded[i:i + 8]:
                byte = (byte << 1) | b
            out.append(byte)
        return bytes(out)


def crc16(data, crc=0):
    """CRC-16, generator 0x8005, most significant bit first, no reflection."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


# --------------------------------------------------------------------------
# JOC Huffman codes
# --------------------------------------------------------------------------

def load_trees(path):
    """symbol -> code string, per table name, from the node-pair listing."""
    tables = {}
    name, rows = None, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if parts[0] == "table":
                name, rows = parts[1], []
                tables[name] = (int(parts[2]), rows)
            else:
                rows.append((int(parts[0]), int(parts[1])))
    codes = {}
    for name, (count, rows) in tables.items():
        if len(rows) != count:
            raise ValueError(f"{name}: {len(rows)} rows, {count} declared")
        table = {}
        stack = [(0, "")]
        while stack:
            node, prefix = stack.pop()
            for bit in (0, 1):
                entry = rows[node][bit]
                if entry < 0:
                    table[~entry] = prefix + str(bit)
                else:
                    stack.append((entry, prefix + str(bit)))
        codes[name] = table
    return codes


BANDS = [1, 3, 5, 7, 9, 12, 15, 23]
CORE_CHANNELS = {0: 5, 1: 7, 2: 7, 3: 5, 4: 7}
COARSE_STEP = 820.0 / 4096.0
FINE_STEP = 820.0 / 8192.0


def joc_payload(scene, frame, codes):
    """The ID 14 payload of one frame as bytes (zero bits after joc_data)."""
    dmx = scene["dmx_config"]
    C = CORE_CHANNELS[dmx]
    objects = scene["joc_objects"]
    w = Bits()
    w.put(dmx, 3).put(len(objects) - 1, 6).put(0, 3)
    w.put(scene["clip_gain_x"], 3).put(scene["clip_gain_y"], 5).put(frame % 1024, 10)
    for o in objects:
        w.bit(1)  # present
        w.put(o["bands_idx"], 3).bit(o["sparse"]).bit(o["fine"]).bit(o["slope"])
        w.put(o["dpoints"] - 1, 1)
        if o["slope"]:
            for ts in o["offset_ts"][:o["dpoints"]]:
                w.put(ts, 5)
    for o in objects:
        B = BANDS[o["bands_idx"]]
        M = 192 if o["fine"] else 96
        for _ in range(o["dpoints"]):
            if o["sparse"]:
                # One active channel (the routed one) in every band: position
                # steps 0, first coefficient sets the level, then steps of 0.
                w.put(o["core_channel"], 3)
                pos = codes["joc_huff_code_5ch_pos_index_sparse" if C == 5 else "joc_huff_code_7ch_pos_index_sparse"]
                for _b in range(1, B):
                    w.code(pos[0])
                coeff = codes["joc_huff_code_fine_coeff_sparse" if o["fine"] else "joc_huff_code_coarse_coeff_sparse"]
                offset = 100 if o["fine"] else 50
                first = (o["level"] - offset) % M
                w.code(coeff[first])
                for _b in range(1, B):
                    w.code(coeff[0])
            else:
                tree = codes["joc_huff_code_fine_generic" if o["fine"] else "joc_huff_code_coarse_generic"]
                H = M // 2
                for c in range(C):
                    level = o["level"] if c == o["core_channel"] else H
                    w.code(tree[(level - H) % M])
                    for _b in range(1, B):
                        w.code(tree[0])
    return w.align().to_bytes()


# --------------------------------------------------------------------------
# OAMD
# --------------------------------------------------------------------------

def q15_xy(c):
    return min(math.floor(c * 32768 / 62 + 0.5), 32767)


def q15_z(c):
    s = 1 if c > 0 else (-1 if c < 0 else 0)
    return s * min(math.floor(abs(c) * 32768 / 15 + 0.5), 32767)


def gain_q12(db):
    """object_gain_idx / object_gain_bits for a level in dB and its Q12 value."""
    if db == 0:
        return None, 4096
    g = 15 - db if db > 0 else 14 - db
    if not (0 <= g <= 63) or (db > 0 and g > 14) or (db < 0 and g < 15):
        raise ValueError(f"gain {db} dB cannot be coded")
    return g, int(10 ** (db / 20.0) * 4096)


def oamd_element(w, element_id, body):
    """Element header (id, size, discard flag) and its body; the declared
    size counts the discard flag and the body, padded to whole bytes."""
    size = (len(body) + 1 + 7) // 8
    w.put(element_id, 4).variable_bits(size - 1, 4)
    start = len(w)
    w.bit(0)  # b_discard_unknown_element
    w.extend(body)
    while len(w) < start + size * 8:
        w.bit(0)


def trim_body(scene):
    trim = scene["trim"]
    w = Bits()
    w.put(trim["warp_mode"], 2).put(0, 2).put(2, 2)
    for cfg in trim["configs"]:
        if cfg["kind"] == "default":
            w.bit(1)
            continue
        w.bit(0)
        if cfg["kind"] == "disabled":
            w.bit(1)
            continue
        w.bit(0)
        presence = 0
        for bit, key in ((0, "centre_code"), (1, "surround_code"), (2, "height_code"),
                         (3, "balance_overhead"), (4, "balance_listener")):
            if key in cfg:
                presence |= 1 << bit
        w.put(presence, 5)
        for key in ("centre_code", "surround_code", "height_code"):
            if key in cfg:
                w.put(cfg[key], 4)
        for key in ("balance_overhead", "balance_listener"):
            if key in cfg:
                sign, magnitude = cfg[key]
                w.put(sign, 1).put(magnitude, 4)
    bypass = trim["bypass"]
    w.bit(1)
    for slot in range(scene["oamd_object_count"]):
        w.bit(slot in bypass)
    return w


def block_factors(count):
    """block_offset_factor of each of `count` blocks spread over the frame."""
    return [FRAME_SAMPLES // 32 * b // count for b in range(count)]


def object_element_body(scene, frame):
    w = Bits()
    if scene["md_offset"]:
        w.put(2, 2).put(scene["md_offset"], 5)  # sample_offset_code 2: the offset itself
    else:
        w.put(0, 2)
    blocks = scene["blocks"]
    w.put(blocks - 1, 3)  # num_obj_info_blocks_bits
    ramp = scene["ramp_samples"]
    for factor in block_factors(blocks):
        w.put(factor, 6)  # block_offset_factor
        if ramp in (0, 512, 1536):
            w.put([0, 512, 1536].index(ramp), 2)
        else:
            w.put(3, 2).bit(0).put(ramp, 11)
    w.bit(1)  # b_reserved_data_not_present
    for slot in range(scene["oamd_object_count"]):
        kind = scene["slot_kinds"][slot]
        for b in range(blocks):
            if kind == "dynamic":
                obj = scene["joc_objects"][slot - scene["first_dynamic_slot"]]
                state = obj["frames"][frame]
                if not state["active"]:
                    w.bit(1)  # b_object_not_active
                    w.bit(0)  # b_additional_table_data_exists
                    continue
                place = state["blocks"][b]
                w.bit(0)
                if b > 0:
                    w.put(1, 2)  # basic info transmitted
                code, _ = gain_q12(obj["gain_db"])
                if code is None:
                    w.put(0, 2)
                else:
                    w.put(2, 2).put(code, 6)
                w.bit(1)  # default priority
                if b > 0:
                    w.put(1, 2).bit(0)  # render info transmitted, absolute position
                w.put(min(63, place["cx"]), 6).put(min(63, place["cy"]), 6)
                w.bit(place["cz"] >= 0).put(abs(place["cz"]), 4)
                w.bit(0)  # no distance
                w.put(0, 3).bit(1)  # zone 0, elevation on
                if obj["size_code"] is None:
                    w.put(0, 2)
                else:
                    w.put(1, 2).put(obj["size_code"], 5)
                w.bit(0)  # no screen reference
                w.bit(0)  # no snap
                w.bit(0)  # no additional table data
            else:
                w.bit(0)           # active
                if b > 0:
                    w.put(1, 2)    # basic info transmitted
                w.put(0, 2)        # gain 0 dB
                w.bit(1)           # default priority
                w.bit(0)           # no additional table data
    return w


def oamd_payload(scene, frame):
    w = Bits()
    n = scene["oamd_object_count"]
    w.put(0, 2)
    if n - 1 < 31:
        w.put(n - 1, 5)
    else:
        w.put(31, 5).put(n - 1 - 31, 7)
    programme = scene["programme"]
    if programme == "lfe":
        w.bit(1).bit(1)  # dynamic-object-only programme with LFE
    elif programme == "bed":
        w.bit(0).put(0x5, 4)  # beds and dynamic objects
        w.bit(0).bit(0)       # no channel distribution, one bed instance
        w.bit(0).bit(1).put(0b0000000100, 10)  # standard mask: LFE
        w.put(len(scene["joc_objects"]) - 1, 5)
    elif programme == "bed_only":
        w.bit(0).put(0x1, 4)
        w.bit(0).bit(0)
        w.bit(0).bit(1).put(0b0000001111, 10)  # L/R, C, LFE, Ls/Rs
    else:
        raise ValueError(programme)
    w.bit(0)    # no alternate object data
    if scene["trim"] is None:
        w.put(1, 4)  # one element: objects
        oamd_element(w, 1, object_element_body(scene, frame))
    else:
        w.put(2, 4)  # two elements: objects, trim
        oamd_element(w, 1, object_element_body(scene, frame))
        oamd_element(w, 2, trim_body(scene))
    return w.align().to_bytes()


# --------------------------------------------------------------------------
# EMDF container
# --------------------------------------------------------------------------

def emdf_container(payloads):
    body = Bits()
    body.put(0, 2).put(0, 3)  # version 0, key_id 0
    for pid, data in payloads:
        body.put(pid, 5)
        body.bit(0).bit(0).bit(0).bit(0)  # no sample offset, duration, group, codec data
        body.bit(0)                        # discard_unknown_payload 0
        body.bit(0)                        # payload_frame_aligned 0
        body.variable_bits(len(data), 8)
        for b in data:
            body.put(b, 8)
    body.put(0, 5)  # terminator
    # emdf_protection: 8-bit primary protection field, no secondary.
    body.put(1, 2).put(0, 2).put(0, 8)
    body.align()
    w = Bits()
    w.put(0x5838, 16).put(len(body) // 8, 16).extend(body)
    return w.to_bytes()


def insert_container(frame, container):
    """Container before the last three bytes (padded to whole 16-bit words),
    frmsiz patched, crc2 rewritten."""
    extra = container + (b"\x00" if len(container) % 2 else b"")
    out = bytearray(frame[:-3] + extra + frame[-3:])
    if len(out) > 4096:
        raise SystemExit(f"a syncframe with its container would take {len(out)} bytes, more than 4096: "
                         "choose a lower --bitrate or fewer objects")
    frmsiz = len(out) // 2 - 1
    out[2] = (out[2] & 0xF8) | (frmsiz >> 8)
    out[3] = frmsiz & 0xFF
    crc = crc16(out[2:-2])
    out[-2] = crc >> 8
    out[-1] = crc & 0xFF
    assert crc16(out[2:]) == 0
    return bytes(out)


def split_syncframes(data):
    frames, pos = [], 0
    while pos < len(data):
        if data[pos] != 0x0B or data[pos + 1] != 0x77:
            raise ValueError(f"no syncword at byte {pos}")
        bsid = data[pos + 5] >> 3
        if bsid <= 8:
            raise ValueError("AC-3 frames are not expected here")
        size = (((data[pos + 2] & 0x07) << 8) | data[pos + 3]) * 2 + 2
        frames.append(data[pos:pos + size])
        pos += size
    return frames


def synthetic_header(strmtyp, acmod, lfeon, size, chanmap=None):
    w = Bits()
    w.put(0x0B77, 16).put(strmtyp, 2).put(0, 3).put(size // 2 - 1, 11)
    w.put(0, 2).put(3, 2).put(acmod, 3).bit(lfeon)  # 48 kHz, six blocks
    w.put(16, 5).put(27, 5).bit(0)                   # bsid, dialnorm, no compr
    if strmtyp == 1:
        w.bit(chanmap is not None)
        if chanmap is not None:
            w.put(chanmap, 16)
    w.align()
    out = bytearray(w.to_bytes())
    out.extend(b"\x00" * (size - len(out)))
    crc = crc16(out[2:-2])
    out[-2], out[-1] = crc >> 8, crc & 0xFF
    return bytes(out)


# --------------------------------------------------------------------------
# The scene
# --------------------------------------------------------------------------

# JOC core channel names (index k) per configuration, and the bed order of
# the core PCM (ascending speaker-mask bit).
CORE_NAMES = {0: ["L", "R", "C", "Ls", "Rs"], 3: ["L", "R", "C", "Ls", "Rs"],
              1: ["L", "R", "C", "Ls", "Rs", "Lrs", "Rrs"],
              2: ["L", "R", "C", "Ls", "Rs", "Vhl", "Vhr"],
              4: ["L", "R", "C", "Ls", "Rs", "Vhl", "Vhr"]}
BED_ORDER = {5: ["L", "R", "C", "LFE", "Ls", "Rs"],
             1: ["L", "R", "C", "LFE", "Lrs", "Rrs", "Ls", "Rs"],
             2: ["L", "R", "C", "LFE", "Ls", "Rs", "Vhl", "Vhr"],
             4: ["L", "R", "C", "LFE", "Ls", "Rs", "Vhl", "Vhr"]}
CHANMAP = {1: 0x0200, 2: 0x0010, 4: 0x0010}  # Lrs/Rrs pair; Vhl/Vhr pair
TONES = {"L": 440.0, "R": 550.0, "C": 660.0, "LFE": 55.0, "Ls": 770.0, "Rs": 880.0,
         "Lrs": 990.0, "Rrs": 1100.0, "Vhl": 990.0, "Vhr": 1100.0}
TONE_AMPLITUDE = 0.2

# Coding variants cycled over the objects: (sparse, fine, quantisation steps).
VARIANTS = [(False, False, 5), (True, False, 4), (False, True, 6), (True, True, 10),
            (False, False, 3), (True, False, 2)]


def parse_places(specs, blocks):
    """--place OBJECT:CX,CY,CZ[/CX,CY,CZ...] (coarse OAMD coordinates: x and
    y 0..63, z -15..15) into {object: [(cx, cy, cz) per metadata block]}; one
    position holds for every block, or one is given per block."""
    places = {}
    for spec in specs:
        try:
            obj, coords = spec.split(":")
            points = [tuple(int(v) for v in point.split(",")) for point in coords.split("/")]
            obj = int(obj)
            if any(len(point) != 3 for point in points):
                raise ValueError(spec)
        except ValueError:
            raise SystemExit(f"--place {spec}: expected OBJECT:CX,CY,CZ[/CX,CY,CZ...]")
        if not 1 <= obj <= 15 or not all(0 <= cx <= 63 and 0 <= cy <= 63 and -15 <= cz <= 15
                                         for cx, cy, cz in points):
            raise SystemExit(f"--place {spec}: out of range")
        if len(points) not in (1, blocks):
            raise SystemExit(f"--place {spec}: one position, or one per block ({blocks})")
        places[obj] = points * blocks if len(points) == 1 else points
    return places


def make_scene(args):
    dmx = args.config
    C = CORE_CHANNELS[dmx]
    frames = args.frames if args.frames else max(1, round(args.seconds * SAMPLE_RATE / FRAME_SAMPLES))
    programme = args.programme
    if programme == "bed_only":
        count = 5
    else:
        count = args.objects
    if not 1 <= count <= 15:
        raise SystemExit("--objects must be 1..15")
    if not 1 <= args.blocks <= 8:
        raise SystemExit("--blocks must be 1..8")
    places = parse_places(args.place, args.blocks)
    factors = block_factors(args.blocks)
    objects = []
    for o in range(count):
        sparse, fine, steps = VARIANTS[o % len(VARIANTS)]
        step = FINE_STEP if fine else COARSE_STEP
        M = 192 if fine else 96
        # Bed-only programmes carry core channel k in object k + 1 (the bed
        # objects); otherwise the routing is scrambled so that the object
        # order differs from the channel order.
        if programme == "bed_only":
            core_channel = o
        elif o < C:
            core_channel = (o * 2 + 1) % C
        else:
            core_channel = o % C
        obj = {
            "object": o + 1,  # objects16 plane / ADM object number
            "core_channel": core_channel,
            "core_channel_name": CORE_NAMES[dmx][core_channel],
            "sparse": sparse, "fine": fine,
            "bands_idx": [0, 1, 2, 0, 3, 1][o % 6],
            "dpoints": 2 if o == 1 else 1,
            "slope": o == 1,
            "offset_ts": [4, 16],
            "level": M // 2 + steps,
            "coefficient": steps * step,
            "gain_db": -6 if o == 2 else 0,
            "size_code": 10 if o == 3 else None,
            "frames": [],
        }
        _, obj["gain_q12"] = gain_q12(obj["gain_db"])
        obj["size_q15"] = None if obj["size_code"] is None else min(math.floor(obj["size_code"] * 32768 / 31 + 0.5), 32767)
        period = args.period
        phase = 2 * math.pi * o / count
        placed = places.get(o + 1)
        for f in range(frames):
            places_of_blocks = []
            for b, factor in enumerate(factors):
                t = (f * FRAME_SAMPLES + 32 * factor) / SAMPLE_RATE
                a = 2 * math.pi * t / period + phase
                if placed is not None:
                    cx, cy, cz = placed[b]
                else:
                    cx = int(round(31 + 28 * math.cos(a)))
                    cy = int(round(31 + 28 * math.sin(a)))
                    cz = int(round(7.5 + 7.5 * math.sin(a / 2))) if o % 2 else 0
                places_of_blocks.append({"cx": cx, "cy": cy, "cz": cz,
                                         "x": q15_xy(cx), "y": q15_xy(cy), "z": q15_z(cz)})
            active = not (programme != "bed_only" and o == 2 and count > 2 and frames >= 16 and 8 <= f < 12)
            state = dict(places_of_blocks[0])
            state["active"] = active
            state["blocks"] = places_of_blocks
            obj["frames"].append(state)
        objects.append(obj)

    if programme == "bed_only":
        slot_kinds = ["bed"] * 6
        first_dynamic = 6
        bed_channels = [0, 1, 2, 3, 4, 5]
    else:
        slot_kinds = ["bed"] + ["dynamic"] * count
        first_dynamic = 1
        bed_channels = [3]
    for o in objects:
        o["slot"] = first_dynamic + objects.index(o) if programme != "bed_only" else None

    scene = {
        "name": args.name,
        "dmx_config": dmx,
        "core_channels": C,
        "core_channel_names": CORE_NAMES[dmx],
        "pcm_channels": BED_ORDER[5 if C == 5 else dmx],
        "tones_hz": {k: v for k, v in TONES.items() if k in BED_ORDER[5 if C == 5 else dmx]},
        "tone_amplitude": TONE_AMPLITUDE,
        "frames": frames,
        "samples": frames * FRAME_SAMPLES,
        "clip_gain_x": 4, "clip_gain_y": 0, "clip_gain": 1.0,
        "programme": programme,
        "oamd_object_count": len(slot_kinds),
        "slot_kinds": slot_kinds,
        "first_dynamic_slot": first_dynamic,
        "bed_channels": bed_channels,
        "ramp_samples": args.ramp,
        "md_offset": args.md_offset,
        "blocks": args.blocks,
        "block_offsets": [args.md_offset + 32 * factor for factor in factors],
        "trim": {
            "warp_mode": 1,
            "global_trim_mode": 2,
            "configs": [
                {"kind": "default"},
                {"kind": "disabled"},
                {"kind": "explicit", "centre_code": 5, "surround_code": 8, "height_code": 2,
                 "centre_db": -1.5, "surround_db": -6.0, "height_db": 1.5},
                {"kind": "explicit", "balance_overhead": [1, 3], "balance_listener": [0, 7],
                 "balance_overhead_value": 0.25, "balance_listener_value": -0.5},
                {"kind": "default"}, {"kind": "default"}, {"kind": "default"},
                {"kind": "explicit", "centre_code": 15, "centre_db": -36.0},
                {"kind": "default"},
            ],
            "bypass": [0],
        },
        "joc_objects": objects,
        "chanmap": CHANMAP.get(dmx),
    }
    if args.no_trim:
        scene["trim"] = None
    return scene


def core_pcm(scene):
    """Interleaved float32 in bed order: each channel its own tone."""
    n = scene["samples"]
    t = np.arange(n, dtype=np.float64) / SAMPLE_RATE
    chans = []
    for name in scene["pcm_channels"]:
        chans.append(TONE_AMPLITUDE * np.sin(2 * np.pi * scene["tones_hz"][name] * t))
    return np.stack(chans, axis=1).astype("<f4")


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

def run(cmd):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode(errors="replace"))
        raise SystemExit(f"command failed: {' '.join(cmd)}")
    return done.stdout


def ffmpeg_decode(ffmpeg, stream_path, out_path):
    run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", stream_path,
         "-map", "0:a:0", "-ac", "6", "-c:a", "pcm_f32le", "-f", "f32le", out_path])


def write_expectations(scene, path):
    """The scene as plain lines of words and numbers, for the C++ tests."""
    lines = [
        f"frames {scene['frames']}",
        f"dmx {scene['dmx_config']}",
        f"core_channels {scene['core_channels']}",
        f"pcm_channels {len(scene['pcm_channels'])} {' '.join(scene['pcm_channels'])}",
        f"programme {scene['programme']}",
        f"oamd_objects {scene['oamd_object_count']}",
        f"ramp {scene['ramp_samples']}",
        f"md_offset {scene['md_offset']}",
        f"blocks {scene['blocks']} {' '.join(str(o) for o in scene['block_offsets'])}",
        f"clip_gain {scene['clip_gain']!r}",
        f"priming {scene['encoder_priming_samples']}",
        f"chanmap {scene['chanmap'] if scene['chanmap'] is not None else -1}",
        f"bed_channels {len(scene['bed_channels'])} {' '.join(str(c) for c in scene['bed_channels'])}",
    ]
    for i, name in enumerate(scene["pcm_channels"]):
        lines.append(f"tone {i} {name} {scene['tones_hz'][name]!r} {scene['tone_amplitude']!r}")
    for o in scene["joc_objects"]:
        lines.append("object {} {} {!r} {} {} {} {} {} {} {}".format(
            o["object"], o["core_channel"], o["coefficient"], o["gain_q12"],
            -1 if o["size_q15"] is None else o["size_q15"], int(o["sparse"]), int(o["fine"]),
            BANDS[o["bands_idx"]], o["dpoints"], o["slot"] if o["slot"] is not None else -1))
    for o in scene["joc_objects"]:
        for f, st in enumerate(o["frames"]):
            lines.append(f"position {f} {o['object']} {int(st['active'])} {st['x']} {st['y']} {st['z']}")
    if scene["blocks"] > 1:
        for o in scene["joc_objects"]:
            for f, st in enumerate(o["frames"]):
                for b, place in enumerate(st["blocks"]):
                    lines.append(f"block_position {f} {b} {o['object']} {place['x']} {place['y']} {place['z']}")
    trim = scene["trim"]
    if trim is not None:
        lines.append(f"trim {trim['warp_mode']} {trim['global_trim_mode']} "
                     f"{' '.join(str(b) for b in trim['bypass'])}")
    kinds = {"default": 1, "disabled": 2, "explicit": 3}
    for j, cfg in enumerate(trim["configs"] if trim is not None else []):
        presence = 0
        for bit, key in ((0, "centre_code"), (1, "surround_code"), (2, "height_code"),
                         (3, "balance_overhead"), (4, "balance_listener")):
            if key in cfg:
                presence |= 1 << bit
        lines.append("trim_config {} {} {} {!r} {!r} {!r} {!r} {!r}".format(
            j, kinds[cfg["kind"]], presence, cfg.get("centre_db", 0.0), cfg.get("surround_db", 0.0),
            cfg.get("height_db", 0.0), cfg.get("balance_overhead_value", 0.0),
            cfg.get("balance_listener_value", 0.0)))
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out-dir", required=True)
    p.add_argument("--name", default="programme")
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--frames", type=int, default=0, help="audio frames (wins over --seconds)")
    p.add_argument("--config", type=int, default=0, choices=[0, 1, 2, 3, 4], help="joc_dmx_config_idx")
    p.add_argument("--objects", type=int, default=4)
    p.add_argument("--programme", default="lfe", choices=["lfe", "bed", "bed_only"])
    p.add_argument("--ramp", type=int, default=512, help="OAMD ramp in samples (0..2047)")
    p.add_argument("--period", type=float, default=4.0, help="seconds per circle")
    p.add_argument("--place", action="append", default=[], metavar="OBJECT:CX,CY,CZ[/...]",
                   help="hold an object (1..15) at coarse OAMD coordinates (x, y 0..63; z -15..15) "
                        "instead of moving it; with --blocks, one position per block may follow, "
                        "separated by /")
    p.add_argument("--md-offset", type=int, default=0, choices=range(32), metavar="0..31",
                   help="OAMD sample offset of the object element")
    p.add_argument("--blocks", type=int, default=1, metavar="1..8",
                   help="metadata blocks per OAMD update, spread evenly over the frame")
    p.add_argument("--no-trim", action="store_true", help="leave the trim element out of the OAMD payloads")
    p.add_argument("--bitrate", default="640k")
    p.add_argument("--container", action="append", default=[], choices=["mp4", "m4a", "mkv"])
    p.add_argument("--keep-plain", action="store_true")
    p.add_argument("--ffmpeg", default=os.environ.get("FFMPEG", "ffmpeg"))
    p.add_argument("--trees", default=DEFAULT_TREES)
    args = p.parse_args()

    if args.bitrate.endswith("k") and int(args.bitrate[:-1]) > 1024:
        raise SystemExit("--bitrate must be at most 1024k")
    os.makedirs(args.out_dir, exist_ok=True)
    base = os.path.join(args.out_dir, args.name)
    if not os.path.isfile(args.trees):
        raise SystemExit(f"make_joc_programme: no JOC Huffman tree file at {args.trees} "
                         "(pass --trees FILE or set KYR_DATA_DIR to the folder holding joc-huffman-trees.txt)")
    codes = load_trees(args.trees)
    scene = make_scene(args)
    pcm = core_pcm(scene)
    frames = scene["frames"]

    payload_sizes = []
    if scene["core_channels"] == 5:
        # ffmpeg adds its own priming; encode enough source for the frames.
        source = base + ".source_f32le.raw"
        pcm.tofile(source)
        plain = base + ".plain.ec3"
        run([args.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000",
             "-ch_layout", "5.1(side)", "-i", source, "-c:a", "eac3", "-b:a", args.bitrate, "-f", "eac3", plain])
        with open(plain, "rb") as f:
            syncframes = split_syncframes(f.read())
        # ffmpeg decides the frame count (its priming and flushing): the
        # scene is made again for every frame the stream holds.
        if len(syncframes) != frames:
            frames = len(syncframes)
            scene["frames"] = frames
            scene["samples"] = frames * FRAME_SAMPLES
            args.frames = frames
            fresh = make_scene(args)
            scene["joc_objects"] = fresh["joc_objects"]
        out = bytearray()
        for f, sf in enumerate(syncframes):
            if (sf[4] >> 4) & 3 != 3:
                raise SystemExit("ffmpeg wrote a syncframe of fewer than six blocks")
            joc = joc_payload(scene, f, codes)
            oamd = oamd_payload(scene, f)
            payload_sizes.append((len(oamd), len(joc)))
            out += insert_container(sf, emdf_container([(11, oamd), (14, joc)]))
        stream = base + ".ec3"
        with open(stream, "wb") as fh:
            fh.write(out)
        ffmpeg_decode(args.ffmpeg, stream, base + ".core_f32le.raw")
        if not args.keep_plain:
            os.remove(plain)
            os.remove(source)
        scene["core_pcm_source"] = "ffmpeg decode of the stream"
        scene["encoder_priming_samples"] = 256
    else:
        out = bytearray()
        for f in range(frames):
            joc = joc_payload(scene, f, codes)
            oamd = oamd_payload(scene, f)
            payload_sizes.append((len(oamd), len(joc)))
            independent = synthetic_header(0, 7, True, 512)
            out += insert_container(independent, emdf_container([(11, oamd), (14, joc)]))
            out += synthetic_header(1, 2, False, 256, CHANMAP[scene["dmx_config"]])
        stream = base + ".ec3"
        with open(stream, "wb") as fh:
            fh.write(out)
        pcm.tofile(base + ".core_f32le.raw")
        scene["core_pcm_source"] = "generated (synthetic syncframes carry no audio)"
        scene["encoder_priming_samples"] = 0

    for kind in args.container:
        if scene["core_channels"] != 5 and kind != "mkv":
            raise SystemExit("synthetic 7-channel streams can only be wrapped in .mkv")
        fmt = {"mp4": "mp4", "m4a": "mp4", "mkv": "matroska"}[kind]
        run([args.ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", stream,
             "-map", "0:a:0", "-c", "copy", "-f", fmt, base + "." + kind])

    scene["oamd_payload_bytes"] = [s[0] for s in payload_sizes]
    scene["joc_payload_bytes"] = [s[1] for s in payload_sizes]
    scene["files"] = {"stream": os.path.basename(stream), "core_pcm": args.name + ".core_f32le.raw",
                      "containers": [args.name + "." + k for k in args.container]}
    with open(base + ".scene.json", "w", encoding="utf-8") as fh:
        json.dump(scene, fh, indent=1)
        fh.write("\n")
    write_expectations(scene, base + ".expect.txt")
    print(f"{stream}: {frames} audio frames, {len(scene['joc_objects'])} objects, "
          f"downmix configuration {scene['dmx_config']}")


if __name__ == "__main__":
    main()
