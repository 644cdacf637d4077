#!/usr/bin/python3
"""Writes compiled HRTF cache fixtures (.kyrhrtf) into OUT_DIR with numpy's
savez / savez_compressed, and hand-patched variants written member by
member with zipfile:

  ok.kyrhrtf, ok_deflated.kyrhrtf   a valid cache, stored and deflated
  ok.expected.json                  its arrays, metadata text and the
                                    payload digest computed by hashlib
  <case>.kyrhrtf                    one variant per check of the loader,
                                    and a few the loader takes and the
                                    renderer refuses

Usage: make_kyrhrtf_fixtures.py OUT_DIR
"""
import io
import json
import os
import sys
import zipfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import hrtf_common  # noqa: E402
import kyrhrtf_writer as kw  # noqa: E402

SOURCE = "a3" * 32
KEY = "0123456789abcdef" * 4


def base_arrays():
    rng = np.random.default_rng(107)
    coeffs = rng.normal(size=(36, 2, 77)) + 1j * rng.normal(size=(36, 2, 77))
    return {
        "band_center_frequencies_hz": hrtf_common.hybrid_band_centres(),
        "coefficients": coeffs,
        "delay_coefficients": rng.uniform(-40, 40, size=(36, 2)),
        "delay_bounds": np.array([[0.0, 30.5], [1.0, 31.25]]),
    }


def base_meta(arrays, **changes):
    meta = kw.metadata(arrays, SOURCE, KEY, 1.4, order=5, delay_source="measured onsets",
                       compiler_version="fixture 1", phase_policy_version="p1", sh_convention="ACN/N3D/CS",
                       source_display_name="Küstenhöhe 北 set", projection_ridge=0.001,
                       spherical_harmonic_ridge=0.002, fit_report={"rms": 0.1}, filterbank="hybrid 77")
    for key, value in changes.items():
        if value is None:
            meta.pop(key, None)
        else:
            meta[key] = value
    return meta


def npy_bytes(array):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, np.asanyarray(array), allow_pickle=False)
    return buf.getvalue()


def write_zip(path, named_bytes, compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compression=compression) as z:
        for name, data in named_bytes:
            z.writestr(name, data)


def member_bytes(arrays, meta):
    return [(name + ".npy", npy_bytes(value)) for name, value in kw.members(arrays, meta).items()]


def patch_header(data, old, new):
    """Replaces text inside an NPY header (same length keeps the layout)."""
    header_end = data.index(b"\n") + 1
    head = data[:header_end]
    assert old in head, (old, head)
    assert len(old) == len(new)
    return head.replace(old, new, 1) + data[header_end:]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name + ".kyrhrtf")  # noqa: E731
    arrays = base_arrays()
    meta = base_meta(arrays)

    # Compact text, so that the stored text of "fit_report" is known.
    text = json.dumps(meta, ensure_ascii=False)
    kw.write_cache(path("ok"), arrays, text)
    kw.write_cache(path("ok_deflated"), arrays, text, compressed=True)
    with open(os.path.join(out, "ok.expected.json"), "w", encoding="utf-8") as f:
        json.dump({
            "payload_sha256": kw.payload_sha256(arrays), "metadata_json": text,
            "coefficients": [v for c in arrays["coefficients"].reshape(-1) for v in (c.real, c.imag)],
            "delay_coefficients": list(arrays["delay_coefficients"].reshape(-1)),
            "delay_bounds": list(arrays["delay_bounds"].reshape(-1)),
            "band_center_frequencies_hz": list(arrays["band_center_frequencies_hz"]),
        }, f)

    def variant(name, meta_changes=None, array_changes=None, compressed=False, text=None):
        a = dict(arrays)
        a.update(array_changes or {})
        m = text if text is not None else base_meta(a, **(meta_changes or {}))
        kw.write_cache(path(name), a, m, compressed=compressed)

    def stale(name, array_changes, **meta_changes):
        """Arrays changed after the digest was taken."""
        a = dict(arrays)
        a.update(array_changes)
        kw.write_cache(path(name), a, base_meta(arrays, **meta_changes))

    # Archive-level variants.
    members = member_bytes(arrays, text)
    write_zip(path("six_members"), members + [("notes.npy", npy_bytes(np.zeros(3)))])
    write_zip(path("four_members"), members[:4])
    renamed = [(n if n != "delay_bounds.npy" else "delay_bound.npy", d) for n, d in members]
    write_zip(path("misnamed_bounds"), renamed)
    renamed = [({"delay_bounds.npy": "x.npy", "metadata_json.npy": "meta.npy"}.get(n, n), d) for n, d in members]
    write_zip(path("misnamed_two"), renamed)
    write_zip(path("reordered_deflated"), members[::-1], zipfile.ZIP_DEFLATED)
    with open(path("not_zip"), "wb") as f:
        f.write(b"this is not an archive\n" * 4)

    def replaced(name, data):
        return [(n, data if n == name else d) for n, d in members]

    write_zip(path("metadata_vector"), replaced("metadata_json.npy", npy_bytes(np.array([text]))))
    write_zip(path("metadata_float"), replaced("metadata_json.npy", npy_bytes(np.zeros(2))))
    write_zip(path("metadata_garbage"), replaced("metadata_json.npy", b"\x93NUMPY garbage"))
    write_zip(path("metadata_empty"), replaced("metadata_json.npy", b""))
    fortran_meta = patch_header(npy_bytes(np.array(text)), b"'fortran_order': False", b"'fortran_order': True ")
    write_zip(path("metadata_fortran"), replaced("metadata_json.npy", fortran_meta))
    band = npy_bytes(arrays["band_center_frequencies_hz"])
    write_zip(path("band_native"), replaced("band_center_frequencies_hz.npy", patch_header(band, b"'<f8'", b"'=f8'")))
    write_zip(path("band_f4"), replaced("band_center_frequencies_hz.npy",
                                        npy_bytes(arrays["band_center_frequencies_hz"].astype("<f4"))))
    write_zip(path("band_76"), replaced("band_center_frequencies_hz.npy",
                                        npy_bytes(arrays["band_center_frequencies_hz"][:76])))
    write_zip(path("coefficients_f8"), replaced("coefficients.npy", npy_bytes(arrays["coefficients"].real)))
    write_zip(path("coefficients_fortran"),
              replaced("coefficients.npy", npy_bytes(np.asfortranarray(arrays["coefficients"]))))
    write_zip(path("delays_transposed"),
              replaced("delay_coefficients.npy", npy_bytes(arrays["delay_coefficients"].T.copy())))
    write_zip(path("bounds_flat"), replaced("delay_bounds.npy", npy_bytes(arrays["delay_bounds"].reshape(4))))
    # A shape fault and a metadata fault: the arrays are checked first.
    write_zip(path("bounds_flat_bad_magic"),
              [(n, d) for n, d in member_bytes(arrays, base_meta(arrays, magic="X"))
               if n != "delay_bounds.npy"] + [("delay_bounds.npy", npy_bytes(np.zeros(4)))])
    # A CRC that does not match the member's data.
    buf = io.BytesIO()
    write_zip(buf, members)
    data = bytearray(buf.getvalue())
    start = data.index(b"coefficients.npy") + len("coefficients.npy") + 200
    data[start] ^= 0xFF
    with open(path("coefficients_crc"), "wb") as f:
        f.write(bytes(data))

    # Metadata text size: 65536 bytes of UTF-8 loads, one more fails.
    for name, size in (("metadata_65536", 65536), ("metadata_65537", 65537)):
        m = base_meta(arrays)
        m["padding"] = ""
        base = len(json.dumps(m, ensure_ascii=False).encode())
        room = size - base
        m["padding"] = "é" * (room // 2) + "x" * (room % 2)  # two bytes per é
        t = json.dumps(m, ensure_ascii=False)
        assert len(t.encode()) == size
        variant(name, text=t)

    # Metadata values, one fault each, in the loader's order.
    variant("json_array", text="[1, 2]")
    variant("json_duplicate", text='{"magic": "KYR-HRTF-CACHE", "magic": "KYR-HRTF-CACHE"}')
    variant("no_delay_source_bad_magic", {"delay_source": None, "magic": "WRONG"})
    variant("magic_number", {"magic": 7})
    variant("magic_wrong", {"magic": "KYR-HRTF-CACHX"})
    variant("schema_wrong", {"cache_schema": "kyr-compiled-hrtf-v2"})
    # Values a terminal acts on, shown escaped; a long one by its ends.
    variant("magic_controls", {"magic": "A\x1b[2J\x07B\u009bC\u2028D\x7fE"})
    variant("schema_long", {"cache_schema": "s" + "\x1b" * 100 + "t"})
    variant("version_missing", {"format_version": None})
    variant("version_string", {"format_version": "1"})
    variant("version_fraction", {"format_version": 1.5})
    variant("version_huge", text=json.dumps(base_meta(arrays)).replace('"format_version": 1', '"format_version": 1e300'))
    variant("version_2", {"format_version": 2})
    variant("version_negative", {"format_version": -1})
    variant("version_1_0", {"format_version": 1.0})
    variant("source_63", {"source_sha256": SOURCE[:63]})
    variant("source_upper", {"source_sha256": SOURCE.upper(), "payload_sha256": kw.payload_sha256(arrays).upper()})
    variant("key_g", {"cache_key": "g" + KEY[1:]})
    variant("payload_short", {"payload_sha256": kw.payload_sha256(arrays)[:63]})
    changed = arrays["coefficients"].copy()
    changed[3, 1, 40] += 1e-9
    stale("payload_stale", {"coefficients": changed})
    variant("radius_zero", {"measurement_radius_m": 0})
    variant("radius_negative", {"measurement_radius_m": -1.4})
    variant("radius_string", {"measurement_radius_m": "1.4"})
    variant("radius_missing", {"measurement_radius_m": None})
    variant("order_0", {"order": 0})
    variant("order_7", {"order": 7})
    variant("order_fraction", {"order": 2.5})
    variant("order_6", {"order": 6})
    nan = arrays["coefficients"].copy()
    nan[0, 0, 0] = complex(float("nan"), 0)
    variant("coefficient_nan", array_changes={"coefficients": nan})
    inf = arrays["coefficients"].copy()
    inf[35, 1, 76] = complex(0, float("inf"))
    variant("coefficient_inf", array_changes={"coefficients": inf})
    stale("coefficient_nan_stale", {"coefficients": nan})
    for name, value in (("delay_3072000", 3072000.0), ("delay_over", 3072000.5), ("delay_negative_over", -3072001.0),
                        ("delay_nan", float("nan"))):
        d = arrays["delay_coefficients"].copy()
        d[10, 1] = value
        variant(name, array_changes={"delay_coefficients": d})
    variant("bounds_inf", array_changes={"delay_bounds": np.array([[0.0, float("inf")], [0.0, 1.0]])})
    variant("bounds_inverted", array_changes={"delay_bounds": np.array([[5.0, 4.0], [0.0, 1.0]])})
    variant("bounds_second_inverted", array_changes={"delay_bounds": np.array([[0.0, 1.0], [5.0, 4.0]])},
            compressed=True)
    # Loaded, but beyond what the renderer takes: a delay bound above 4800
    # samples, a band centre above 24000 Hz; 4800 itself is taken.
    for name, bound in (("bounds_4800", 4800.0), ("bounds_5000", 5000.0)):
        variant(name, array_changes={"delay_bounds": np.array([[0.0, bound], [1.0, 31.25]])})
    band = arrays["band_center_frequencies_hz"].copy()
    band[76] = 30000.0
    variant("band_30000", array_changes={"band_center_frequencies_hz": band})
    variant("optional_kinds", {"compiler_version": 3, "phase_policy_version": None, "sh_convention": ["x"],
                               "projection_ridge": "0.5", "spherical_harmonic_ridge": None, "fit_report": "plain",
                               "filterbank": None})
    return 0


if __name__ == "__main__":
    sys.exit(main())
