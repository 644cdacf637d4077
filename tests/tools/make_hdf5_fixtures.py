#!/usr/bin/python3
"""HDF5 fixtures written by h5py, and manifests of what h5py reads from them.

  make_hdf5_fixtures.py features OUT.h5     every feature the reader knows
  make_hdf5_fixtures.py sofa OUT.h5 [REAL]  a SOFA-shaped file, contiguous
                                            (a copy of REAL when given)
  make_hdf5_fixtures.py describe FILE.h5    manifest of FILE on stdout

Every file, group and dataset is created with track_order=True: that keeps
superblock version 0 and gives every object a version 2 object header.

Manifest lines (fields separated by one space; texts hex-encoded, "-" for
an empty text):
  links PATH NAME...                  links of a group, in creation order
  refused PATH KIND:NAME...           a group with soft or external links
  attrs PATH NAME...                  attribute names of an object
  attr PATH NAME TYPE DIMS DATA TEXT  one attribute
  dataset PATH TYPE DIMS LAYOUT VALUES RAW
TYPE is KIND:SIZE:BIGENDIAN (KIND "unsupported" plus the class number for
types the reader refuses), DIMS "3,4", "scalar" or "null", DATA the value
bytes little-endian, TEXT a string's value without trailing NUL bytes,
LAYOUT contiguous, compact, chunked or unallocated, VALUES the elements as
little-endian float64 bytes (or "@FILE" naming a sidecar file of them, or
"-" when not numeric), RAW the stored elements as h5py reads them
(numbers little-endian; "-" when not read or above 64 KiB).
"""
import os
import sys

import h5py
import numpy as np
from h5py import h5a, h5d, h5p, h5s, h5t


def hexs(b):
    if isinstance(b, str):
        b = b.encode()
    return b.hex() if b else "-"


def type_desc(tid):
    cls = tid.get_class()
    size = tid.get_size()
    if cls == h5t.INTEGER:
        signed = tid.get_sign() == h5t.SGN_2
        kind = ("int" if signed else "uint") + str(size * 8) if size in (1, 2, 4, 8) else "unsupported0"
        return "%s:%d:%d" % (kind, size, tid.get_order() == h5t.ORDER_BE)
    if cls == h5t.FLOAT:
        kind = {4: "float32", 8: "float64"}.get(size, "unsupported1")
        return "%s:%d:%d" % (kind, size, tid.get_order() == h5t.ORDER_BE)
    if cls == h5t.STRING:
        if tid.is_variable_str():
            return "unsupported9:0:0"  # stored as a variable-length type
        # The reader reports bit 0 of the class bits, here the padding type.
        return "string:%d:%d" % (size, tid.get_strpad() & 1)
    return "unsupported%d:0:0" % cls


def dims_desc(space):
    if space.get_simple_extent_type() == h5s.NULL:
        return "null"
    shape = space.shape
    return ",".join(str(d) for d in shape) if shape else "scalar"


def value_bytes(read, tid, space):
    """The value as little-endian bytes (strings raw), read by HDF5."""
    if space.get_simple_extent_type() == h5s.NULL:
        return b""
    shape = space.shape
    if tid.get_class() == h5t.STRING:
        arr = np.zeros(shape, dtype="S%d" % tid.get_size()) if tid.get_size() else None
        if arr is None:
            return b""
        read(arr, tid)
        return arr.tobytes()
    arr = np.zeros(shape, dtype=tid.dtype.newbyteorder("<"))
    read(arr, None)
    return arr.tobytes()


def describe(path, out, sidecar_dir=None):
    f = h5py.File(path, "r")
    sidecars = [0]

    def attr_lines(name, obj):
        names = list(obj.attrs.keys())
        out.write("attrs %s %s\n" % (hexs(name), " ".join(hexs(n) for n in names)))
        for n in names:
            aid = h5a.open(obj.id, n.encode())
            tid = aid.get_type()
            space = aid.get_space()
            t = type_desc(tid)
            data, text = b"", b""
            if not t.startswith("unsupported"):
                data = value_bytes(lambda arr, mt: aid.read(arr, mtype=mt), tid, space)
                if t.startswith("string"):
                    text = data.rstrip(b"\0")
            out.write("attr %s %s %s %s %s %s\n" % (hexs(name), hexs(n), t, dims_desc(space), hexs(data), hexs(text)))

    refused_groups = []

    def visit(name, obj):
        path = "/" + name if name else "/"
        # Nothing below a group with a refused link can be reached.
        if any(path.startswith(g + "/") for g in refused_groups):
            return
        attr_lines(path, obj)
        if isinstance(obj, h5py.Group):
            refused = []
            for k in obj.keys():
                link = obj.get(k, getlink=True)
                if isinstance(link, h5py.SoftLink):
                    refused.append("soft:" + hexs(k))
                elif isinstance(link, h5py.ExternalLink):
                    refused.append("external:" + hexs(k))
            if refused:
                refused_groups.append(path)
                out.write("refused %s %s\n" % (hexs(path), " ".join(refused)))
            else:
                out.write("links %s %s\n" % (hexs(path), " ".join(hexs(k) for k in obj.keys())))
            return
        did = obj.id
        tid = did.get_type()
        space = did.get_space()
        layout = {h5d.COMPACT: "compact", h5d.CONTIGUOUS: "contiguous", h5d.CHUNKED: "chunked"}.get(
            did.get_create_plist().get_layout(), "virtual")
        if layout == "contiguous" and did.get_offset() is None:
            layout = "unallocated"
        t = type_desc(tid)
        values = "-"
        numeric = t.split(":")[0] in ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64",
                                      "float32", "float64")
        if numeric and space.get_simple_extent_type() != h5s.NULL and layout != "unallocated":
            doubles = np.asarray(obj[()], dtype="<f8").tobytes()
            if len(doubles) > 65536 and sidecar_dir:
                sidecars[0] += 1
                side = os.path.join(sidecar_dir, "values%d.f64" % sidecars[0])
                with open(side, "wb") as s:
                    s.write(doubles)
                values = "@" + side
            else:
                values = hexs(doubles)
        raw = b""
        if not t.startswith("unsupported") and layout in ("contiguous", "compact"):
            raw = value_bytes(lambda arr, mt: did.read(h5s.ALL, h5s.ALL, arr, mtype=mt), tid, space)
        raw = hexs(raw) if len(raw) <= 65536 else "-"
        out.write("dataset %s %s %s %s %s %s\n" % (hexs(path), t, dims_desc(space), layout, values, raw))

    visit("", f["/"])
    f.visititems(visit)


def tracked_dcpl(layout=None):
    dcpl = h5p.create(h5p.DATASET_CREATE)
    dcpl.set_attr_creation_order(h5p.CRT_ORDER_TRACKED | h5p.CRT_ORDER_INDEXED)
    if layout is not None:
        dcpl.set_layout(layout)
    return dcpl


def low_level_dataset(group, name, data, layout):
    data = np.asarray(data)
    tid = h5t.py_create(data.dtype)
    space = h5s.create_simple(data.shape)
    did = h5d.create(group.id, name.encode(), tid, space, dcpl=tracked_dcpl(layout))
    did.write(h5s.ALL, h5s.ALL, data)


def features(path):
    with h5py.File(path, "w", track_order=True) as f:
        # Root attributes stay compact (at most 8).
        f.attrs["title"] = np.bytes_("hello")
        f.attrs.create("padded", np.array([b"ab", b"cd"], dtype="S4"))
        f.attrs["count"] = np.int32(-7)
        f.attrs.create("be_ints", np.array([1, -2, 300], dtype=">i4"))
        f.attrs["nothing"] = h5py.Empty("S1")
        f.attrs["vec"] = np.array([1.5, -2.25], dtype="<f4")

        ds = lambda g, n, d, **kw: g.create_dataset(n, data=d, track_order=True, **kw)
        ds(f, "f64", np.arange(12, dtype="<f8").reshape(3, 4) / 8)
        ds(f, "f32be", np.array([0.5, -1, 3e38, 1e-40, 7], dtype=">f4"))
        ds(f, "i16be", np.array([258, -2, 32767, -32768], dtype=">i2"))
        ds(f, "u64", np.array([0, 2**64 - 1, 2**63], dtype="<u8"))
        ds(f, "i64be", np.array([-1, 2**62 + 1, -(2**63)], dtype=">i8"))
        ds(f, "i8", np.array([-128, 0, 127], dtype="i1"))
        ds(f, "u8", np.array([0, 200, 255], dtype="u1"))
        ds(f, "u16", np.array([65535, 1], dtype="<u2"))
        ds(f, "u32be", np.array([4294967295, 16909060], dtype=">u4"))
        ds(f, "i32", np.array([[-5, 6], [7, -8]], dtype="<i4"))
        ds(f, "strings", np.array([b"ab", b"cdef", b"g"], dtype="S4"))
        ds(f, "scalar", np.float64(2.5))
        ds(f, "empty", np.zeros((3, 0), dtype="<f8"))
        ds(f, "null", h5py.Empty("<f8"))
        f.create_dataset("unallocated", shape=(4,), dtype="<f4", track_order=True)
        ds(f, "chunked", np.arange(10, dtype="<f4"), chunks=(4,))
        low_level_dataset(f, "compact", np.array([10, -20, 30, -40, 50, -60], dtype="<i4"), h5d.COMPACT)
        low_level_dataset(f, "compact_be", np.array([1.25, -3.5], dtype=">f8"), h5d.COMPACT)

        # More than 8 attributes: dense storage in a fractal heap, with null
        # dataspaces between the others.
        dense = ds(f, "dense_attrs", np.array([1.0, 2.0], dtype="<f8"))
        for i in range(12):
            if i % 4 == 1:
                dense.attrs["a%02d" % i] = h5py.Empty("S1")
            elif i % 4 == 2:
                dense.attrs["a%02d" % i] = np.bytes_("text %d" % i)
            else:
                dense.attrs["a%02d" % i] = np.array([i, -i], dtype=">i2" if i % 2 else "<f8")

        compact = f.create_group("compact_links", track_order=True)
        compact.create_group("one", track_order=True)
        ds(compact, "two", np.array([2], dtype="<i4"))
        compact.create_group("three", track_order=True)

        dense_links = f.create_group("dense_links", track_order=True)
        for i in range(20):
            name = "member_%02d" % (19 - i)
            if i % 3 == 0:
                ds(dense_links, name, np.array([i], dtype="<f8"))
            else:
                dense_links.create_group(name, track_order=True)
        dense_links["member_00"].attrs["deep"] = np.int16(5)
        inner = dense_links["member_02"].create_group("inner", track_order=True)
        ds(inner, "leaf", np.array([1, 2, 3], dtype="<u2"))

        # A soft link among hard ones in dense storage.
        dense_soft = f.create_group("dense_soft", track_order=True)
        for i in range(12):
            if i == 5:
                dense_soft["shortcut"] = h5py.SoftLink("/dense_links/member_02/inner")
            else:
                dense_soft.create_group("g%d" % i, track_order=True)

        soft = f.create_group("soft", track_order=True)
        soft["to_f64"] = h5py.SoftLink("/f64")
        external = f.create_group("external", track_order=True)
        external["elsewhere"] = h5py.ExternalLink("other.h5", "/x")


SOFA_ROOT_ATTRIBUTES = [
    ("APIName", "ARI SOFA API for Matlab/Octave"), ("APIVersion", "1.1.3"),
    ("ApplicationName", "Demo of the SOFA API"), ("ApplicationVersion", "1.1.3"), ("AuthorContact", None),
    ("Comment", None), ("Conventions", "SOFA"), ("DataType", "FIR"), ("DatabaseName", "MIT"),
    ("DateCreated", "2014-03-21 12:24:40"), ("DateModified", "2014-03-21 12:24:40"), ("History", "Converted"),
    ("License", "No license provided, ask the author for permission"), ("ListenerShortName", "KEMAR"),
    ("Organization", "MIT Media Lab"), ("Origin", None), ("References", None), ("RoomType", "free field"),
    ("SOFAConventions", "SimpleFreeFieldHRIR"), ("SOFAConventionsVersion", "0.4"),
    ("Title", None), ("Version", "0.6"), ("_NCProperties", "version=1|netcdflibversion=4.6.1|hdf5libversion=1.10.2"),
]


def sofa_like(path, real=None):
    """Shape of a SimpleFreeFieldHRIR file: 23 root string attributes (some
    with null dataspaces), Data.IR of 710 x 2 x 512 float64 and the position
    datasets, everything contiguous."""
    with h5py.File(path, "w", track_order=True) as f:
        if real:
            with h5py.File(real, "r") as src:
                for name in src.attrs:
                    aid = h5a.open(src.id, name.encode())
                    if aid.get_space().get_simple_extent_type() == h5s.NULL:
                        f.attrs[name] = h5py.Empty("S1")
                    else:
                        f.attrs[name] = src.attrs[name]
                for name, obj in src.items():
                    if isinstance(obj, h5py.Dataset):
                        d = f.create_dataset(name, data=obj[()], track_order=True)
                        for a in obj.attrs:
                            if a not in ("DIMENSION_LIST", "REFERENCE_LIST"):
                                d.attrs[a] = obj.attrs[a]
            return
        for name, text in SOFA_ROOT_ATTRIBUTES:
            f.attrs[name] = h5py.Empty("S1") if text is None else np.bytes_(text)
        rng = np.random.default_rng(7)
        ir = rng.standard_normal((710, 2, 512)) * np.exp(-np.arange(512) / 60.0)
        for name, data in [("Data.IR", ir), ("Data.SamplingRate", np.array([44100.0])),
                           ("Data.Delay", np.zeros((1, 2))), ("ListenerPosition", np.zeros((1, 3))),
                           ("ReceiverPosition", np.array([[0, 0.09, 0], [0, -0.09, 0]], dtype="f8").reshape(2, 3, 1)),
                           ("SourcePosition", np.stack([np.linspace(0, 355, 710), np.zeros(710),
                                                        np.full(710, 1.4)], axis=1))]:
            d = f.create_dataset(name, data=np.asarray(data, dtype="<f8"), track_order=True)
            d.attrs["Units"] = np.bytes_("metre")


def main():
    cmd = sys.argv[1]
    if cmd == "features":
        features(sys.argv[2])
    elif cmd == "sofa":
        sofa_like(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else None)
    elif cmd == "describe":
        describe(sys.argv[2], sys.stdout, sys.argv[3] if len(sys.argv) > 3 else None)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
