#!/usr/bin/python3
"""Writes HRTF inputs whose texts hold HOSTILE (bytes given in hexadecimal:
terminal commands, line breaks, separators, a right-to-left override, a byte
that is no UTF-8) into
OUT_DIR, for the audit of how kyr_cli shows the texts it reads from files.
Every file is written by the system's own test writers (kyrhrtf_writer.py,
rosella_writer.py); the archives whose member names and NPY headers hold
HOSTILE are written by the test itself (formats/npy_writer).

  ok.kyrhrtf                     a valid compiled HRTF cache
  demo.personalized_headphone    the demonstration personalized model
  cache_magic.kyrhrtf            "magic" is HOSTILE
  cache_schema.kyrhrtf           "cache_schema" is HOSTILE
  cache_key.kyrhrtf              the metadata holds the key HOSTILE twice
  cache_texts.kyrhrtf            every other text of the metadata, and a key
                                 of its own, HOSTILE: loads
  model_key_top.personalized_headphone         the key HOSTILE twice at the
  model_key_hrtf.personalized_headphone        top, in personalized_hrtf, in
  model_key_virtualizer.personalized_headphone virtualizer_parameters
  model_coefficients.personalized_headphone    HOSTILE among the coefficients
  model_texts.personalized_headphone           every string (names, room,
                                 capture metadata, version) and a key of
                                 each object HOSTILE: loads
  model_capture_key.personalized_headphone     the key HOSTILE twice in the
                                 capture metadata, which is then skipped:
                                 loads

A JSON text writes the C0 controls of HOSTILE as \\u escapes and the rest as
its bytes.  The cache's metadata is a UTF-32 text: there the byte 0xFF of
HOSTILE is the code unit 0x3C0000, which the loader turns into the bytes
FF 80 80 80 (no UTF-8 either).

Usage: make_hostile_texts.py OUT_DIR HOSTILE_HEX
"""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import kyrhrtf_writer as kw  # noqa: E402
import make_kyrhrtf_fixtures as kf  # noqa: E402
import rosella_writer as rw  # noqa: E402

# Stands for the byte 0xFF in the cache's metadata until its code unit is
# written (a private-use character HOSTILE does not hold).
PLACEHOLDER = "\ue000"
FF_UNIT = 0x3C0000


def cache(path, arrays, text):
    """A cache whose metadata is `text`, its PLACEHOLDER code units made
    0x3C0000."""
    named = kw.members(arrays, text.replace("\udcff", PLACEHOLDER))
    units = np.frombuffer(named["metadata_json"].tobytes(), dtype="<u4").copy()
    units[units == ord(PLACEHOLDER)] = FF_UNIT
    image = kf.npy_bytes(named["metadata_json"])
    image = image[: len(image) - units.nbytes] + units.tobytes()
    members = [("metadata_json.npy", image)]
    members += [(name + ".npy", kf.npy_bytes(value)) for name, value in named.items() if name != "metadata_json"]
    kf.write_zip(path, members)


def json_text(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def twice(doc, where, key):
    """The JSON text of `doc` with `key` twice in the object at the path
    `where` (a list of keys)."""
    marker = "kyr-duplicate-marker"
    inner = doc
    for k in where:
        inner = inner[k]
    inner[marker] = 0
    text = json_text(doc)
    del inner[marker]
    k = json_text(key)
    return text.replace(json_text(marker) + ":0", k + ":1," + k + ":2")


def write_model(path, text):
    with open(path, "wb") as f:
        f.write(text.encode("utf-8", "surrogateescape"))


def main():
    out, hostile_hex = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    hostile = bytes.fromhex(hostile_hex).decode("utf-8", "surrogateescape")

    arrays = kf.base_arrays()
    kf.write_zip(os.path.join(out, "ok.kyrhrtf"), kf.member_bytes(arrays, kf.base_meta(arrays)))
    cache(os.path.join(out, "cache_magic.kyrhrtf"), arrays, json_text(kf.base_meta(arrays, magic=hostile)))
    cache(os.path.join(out, "cache_schema.kyrhrtf"), arrays, json_text(kf.base_meta(arrays, cache_schema=hostile)))
    cache(os.path.join(out, "cache_key.kyrhrtf"), arrays, twice(kf.base_meta(arrays), [], hostile))
    texts = kf.base_meta(arrays)
    for key in ("delay_source", "compiler_version", "phase_policy_version", "sh_convention", "source_display_name",
                "fit_report", "filterbank"):
        texts[key] = hostile
    texts[hostile] = hostile
    cache(os.path.join(out, "cache_texts.kyrhrtf"), arrays, json_text(texts))

    lanes = rw.pack_lanes(rw.demo_model())
    plain = rw.document(lanes, capture={"name": "demo"}, room_model="small room", version="1")
    write_model(os.path.join(out, "demo.personalized_headphone"), json_text(plain))
    for name, where in (("top", []), ("hrtf", ["personalized_hrtf"]),
                        ("virtualizer", ["personalized_hrtf", "virtualizer_parameters"])):
        write_model(os.path.join(out, "model_key_" + name + ".personalized_headphone"),
                    twice(rw.document(lanes), where, hostile))
    write_model(os.path.join(out, "model_coefficients.personalized_headphone"),
                json_text(rw.document([1, hostile] + list(lanes))))
    keys = ("capture_submission_date", "capture_type", "label", "name", "phrtf_algorithm_version",
            "phrtf_creation_date", "uuid", "version")
    capture = {key: hostile for key in keys}
    capture[hostile] = hostile
    doc = rw.document(lanes, capture=capture, room_model=hostile, version=hostile)
    doc[hostile] = hostile
    doc["personalized_hrtf"][hostile] = hostile
    doc["personalized_hrtf"]["virtualizer_parameters"][hostile] = hostile
    write_model(os.path.join(out, "model_texts.personalized_headphone"), json_text(doc))
    write_model(os.path.join(out, "model_capture_key.personalized_headphone"),
                twice(rw.document(lanes, capture={"name": "demo"}), ["personalized_hrtf", "phrtf_capture_metadata"],
                      hostile))
    return 0


if __name__ == "__main__":
    sys.exit(main())
