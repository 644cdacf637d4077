#!/usr/bin/python3
"""The peak and the sample frames above full scale of a product, as numpy
counts them from the files.

  product_levels.py wav PRODUCT
      a float32 WAV (RIFF or RF64, plain or extensible format): its samples.
  product_levels.py adm OBJECTS16 MASTER
      an ADM master: its samples before the conversion to 24 bits are those
      of the kept objects16 intermediate (16 float32 channels); the master's
      own 25 tracks of 24-bit PCM give the rows holding a full-scale value.

Prints the peak ("%.9g": the largest absolute sample value) and the number
of sample frames whose largest absolute value is above 1.0, and for "adm"
the number of the master's rows holding +-8388607, separated by blanks.
"""
import struct
import sys

import numpy as np


def chunks(data):
    """The chunks of a RIFF or RF64 file: {id: (offset of the body, size)}."""
    if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        sys.exit("not a WAVE file")
    found = {}
    ds64_data = None
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid == b"ds64":
            ds64_data = struct.unpack("<Q", data[pos + 16:pos + 24])[0]
        if cid == b"data" and size == 0xFFFFFFFF and ds64_data is not None:
            size = ds64_data
        found[cid] = (pos + 8, size)
        pos += 8 + size + (size & 1)
    return found


def levels(frames):
    """Peak and frames above full scale of a (frames, channels) array."""
    if frames.size == 0:
        return 0.0, 0
    # A NaN raises nothing: it counts as 0.
    row = np.nan_to_num(np.abs(frames.astype(np.float64)), nan=0.0).max(axis=1)
    return float(row.max()), int(np.count_nonzero(row > 1.0))


def wav_levels(path):
    data = open(path, "rb").read()
    found = chunks(data)
    fmt_at, _ = found[b"fmt "]
    tag, channels = struct.unpack("<HH", data[fmt_at:fmt_at + 4])
    bits = struct.unpack("<H", data[fmt_at + 14:fmt_at + 16])[0]
    if tag == 0xFFFE:
        tag = struct.unpack("<H", data[fmt_at + 24:fmt_at + 26])[0]
    if tag != 3 or bits != 32:
        sys.exit("not a float32 WAV: format %d, %d bits" % (tag, bits))
    at, size = found[b"data"]
    samples = np.frombuffer(data, dtype="<f4", count=size // 4, offset=at)
    return levels(samples.reshape(-1, channels))


def master_full_scale_rows(path):
    data = open(path, "rb").read()
    at, size = chunks(data)[b"data"]
    raw = np.frombuffer(data, dtype=np.uint8, count=size, offset=at).reshape(-1, 3).astype(np.int32)
    values = raw[:, 0] | (raw[:, 1] << 8) | (raw[:, 2] << 16)
    values = np.where(values >= 1 << 23, values - (1 << 24), values).reshape(-1, 25)
    return int(np.count_nonzero((np.abs(values) == 8388607).any(axis=1)))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "wav":
        peak, over = wav_levels(sys.argv[2])
        print("%.9g %d" % (peak, over))
    elif len(sys.argv) == 4 and sys.argv[1] == "adm":
        planes = np.fromfile(sys.argv[2], dtype="<f4").reshape(-1, 16)
        peak, over = levels(planes)
        print("%.9g %d %d" % (peak, over, master_full_scale_rows(sys.argv[3])))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
