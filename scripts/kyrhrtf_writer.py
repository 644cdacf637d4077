"""Writes compiled HRTF caches (.kyrhrtf): a ZIP archive (numpy's savez or
savez_compressed) of five NPY members, with the payload digest computed
here with hashlib.

    metadata_json.npy               '<U' scalar: the metadata JSON text
    band_center_frequencies_hz.npy  '<f8' (77,)
    coefficients.npy                '<c16' (36, 2, 77)  [term][ear][band]
    delay_coefficients.npy          '<f8' (36, 2)       [term][ear], samples
    delay_bounds.npy                '<f8' (2, 2)        [ear][low, high], samples
"""
import hashlib
import json

import numpy as np

MAGIC = "KYR-HRTF-CACHE"
SCHEMA = "kyr-compiled-hrtf-v1"
PAYLOAD_PREFIX = b"KYR-HRTF-CACHE-PAYLOAD-V1\0"

# (name, dtype text, shape) of the arrays, in the order of the digest.
PAYLOAD = [
    ("band_center_frequencies_hz", "<f8", (77,)),
    ("coefficients", "<c16", (36, 2, 77)),
    ("delay_coefficients", "<f8", (36, 2)),
    ("delay_bounds", "<f8", (2, 2)),
]


def shape_text(shape):
    return "[" + ", ".join(str(d) for d in shape) + "]"


def payload_sha256(arrays):
    """Lower-case hex SHA-256 over the marker, then per array its name, dtype
    text and shape text (each ended by a zero byte) and its values as
    little-endian doubles in row-major order (complex: real, imaginary)."""
    h = hashlib.sha256()
    h.update(PAYLOAD_PREFIX)
    for name, dtype, shape in PAYLOAD:
        h.update(name.encode() + b"\0")
        h.update(dtype.encode() + b"\0")
        h.update(shape_text(shape).encode() + b"\0")
        values = np.ascontiguousarray(np.asarray(arrays[name], dtype=dtype).reshape(shape))
        h.update(values.tobytes(order="C"))
    return h.hexdigest()


def metadata(arrays, source_sha256, cache_key, radius_m, order=5, delay_source="onset", **extra):
    """The metadata object: the nine required keys, then `extra` as given."""
    meta = {
        "magic": MAGIC,
        "cache_schema": SCHEMA,
        "source_sha256": source_sha256,
        "cache_key": cache_key,
        "payload_sha256": payload_sha256(arrays),
        "delay_source": delay_source,
        "format_version": 1,
        "measurement_radius_m": float(radius_m),
        "order": int(order),
    }
    meta.update(extra)
    return meta


def members(arrays, meta):
    """The five members as savez keyword arguments (member name minus .npy).
    `meta` is a dict (written as JSON) or a ready text."""
    text = meta if isinstance(meta, str) else json.dumps(meta, ensure_ascii=False, indent=1)
    out = {"metadata_json": np.array(text)}
    for name, dtype, shape in PAYLOAD:
        out[name] = np.ascontiguousarray(np.asarray(arrays[name], dtype=dtype).reshape(shape))
    return out


def write_members(path, named, compressed=False):
    """Writes `named` (member name minus .npy -> array) with numpy; the file
    name is kept exactly as given."""
    with open(path, "wb") as f:
        (np.savez_compressed if compressed else np.savez)(f, **named)


def write_cache(path, arrays, meta, compressed=False):
    write_members(path, members(arrays, meta), compressed)
