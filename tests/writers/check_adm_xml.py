"""Checks an ADM master written by the writer tests, independently of the
library: walks the RF64 chunks, parses the axml document with
xml.etree.ElementTree, and checks that

- every *IDRef names an element that exists;
- the chna entries name exactly the audioTrackUID elements of the axml, with
  the same track format and pack references;
- each object channel format holds the blocks listed in the dump file (one
  line per block: channel name, rtime, duration, interpolation length in
  samples, x, y, z): each block's start and end (rtime + duration as
  written, in whole units of 10 us) within 6 us of the dump's, and its
  interpolation length within 6 us of the dump's or, where that is longer
  than the duration as written, equal to that duration.

Usage: check_adm_xml.py <master.wav> <blocks.txt>; prints problems and exits
non-zero when there are any.
"""
import struct
import sys
import xml.etree.ElementTree as ET

NS = "{urn:ebu:metadata-schema:ebuCore_2016}"
problems = []


def chunks(path):
    data = open(path, "rb").read()
    if data[0:4] != b"RF64" or data[8:12] != b"WAVE":
        raise SystemExit("not RF64/WAVE")
    pos = 12
    out = {}
    data_size = None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        if cid == b"ds64":
            data_size = struct.unpack_from("<Q", data, pos + 16)[0]
        if cid == b"data" and size == 0xFFFFFFFF:
            size = data_size
        out[cid] = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return out


def units(stamp):
    """A time stamp as the whole units of 10 us it spells."""
    h, m, s = stamp.split(":")
    whole, fraction = s.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(whole)) * 100000 + int(fraction)


def main():
    master, dump = sys.argv[1], sys.argv[2]
    c = chunks(master)
    root = ET.fromstring(c[b"axml"])
    afe = root.find(NS + "coreMetadata/" + NS + "format/" + NS + "audioFormatExtended")
    if afe is None:
        raise SystemExit("no audioFormatExtended")

    ids = {}
    for el in afe.iter():
        for key, value in el.attrib.items():
            if key.endswith("ID") or key == "UID":
                ids[value] = el.tag[len(NS):]
    for el in afe.iter():
        tag = el.tag[len(NS):]
        if tag.endswith("IDRef") and el.text not in ids:
            problems.append("dangling %s %s" % (tag, el.text))

    # chna against the audioTrackUID elements.
    chna = c[b"chna"]
    tracks, uids = struct.unpack_from("<HH", chna, 0)
    if (tracks, uids) != (25, 25) or len(chna) != 4 + 40 * uids:
        problems.append("chna header %d %d, %d bytes" % (tracks, uids, len(chna)))
    xml_uids = {}
    for el in afe.findall(NS + "audioTrackUID"):
        xml_uids[el.get("UID")] = (el.find(NS + "audioTrackFormatIDRef").text,
                                   el.find(NS + "audioPackFormatIDRef").text)
    chna_uids = {}
    for i in range(uids):
        entry = chna[4 + 40 * i:4 + 40 * (i + 1)]
        index = struct.unpack_from("<H", entry, 0)[0]
        if index != i + 1:
            problems.append("chna entry %d has track index %d" % (i + 1, index))
        chna_uids[entry[2:14].decode()] = (entry[14:28].decode(), entry[28:39].decode())
    if chna_uids != xml_uids:
        problems.append("chna and axml track UIDs differ:\n%s\n%s" % (sorted(chna_uids.items()),
                                                                        sorted(xml_uids.items())))

    # Object block lists against the dump.
    expected = {}
    for line in open(dump):
        name, rtime, duration, interp, x, y, z = line.split()
        expected.setdefault(name, []).append((int(rtime), int(duration), int(interp),
                                              float(x), float(y), float(z)))
    seen = set()
    for cf in afe.findall(NS + "audioChannelFormat"):
        if cf.get("typeDefinition") != "Objects":
            continue
        name = cf.get("audioChannelFormatName")
        seen.add(name)
        blocks = cf.findall(NS + "audioBlockFormat")
        want = expected.get(name, [])
        if len(blocks) != len(want):
            problems.append("%s: %d blocks, expected %d" % (name, len(blocks), len(want)))
            continue
        for b, (rtime, duration, interp, x, y, z) in zip(blocks, want):
            got_pos = {p.get("coordinate"): float(p.text) for p in b.findall(NS + "position")}
            start, length = units(b.get("rtime")), units(b.get("duration"))
            # Five decimals: whole units of 10 us.
            interpolation = int(b.find(NS + "jumpPosition").get("interpolationLength").replace(".", ""))
            got = (start / 1e5, (start + length) / 1e5)
            exp = (rtime / 48000.0, (rtime + duration) / 48000.0)
            if any(abs(g - e) > 0.6e-5 for g, e in zip(got, exp)):
                problems.append("%s %s: start and end %s, expected %s" % (name, b.get("audioBlockFormatID"), got,
                                                                          exp))
            want = interp / 48000.0
            near = abs(interpolation / 1e5 - want) <= 0.6e-5
            bounded = interpolation == length and want - interpolation / 1e5 <= 1.1e-5
            if interpolation > length or not (near or bounded):
                problems.append("%s %s: interpolation %s over a block of %s, expected %s"
                                % (name, b.get("audioBlockFormatID"), interpolation / 1e5, length / 1e5, want))
            pos = (got_pos.get("X"), got_pos.get("Y"), got_pos.get("Z", 0.0))
            if any(abs(g - e) > 1e-9 for g, e in zip(pos, (x, y, z))):
                problems.append("%s %s: position %s, expected %s" % (name, b.get("audioBlockFormatID"), pos,
                                                                      (x, y, z)))
    if seen != set(expected):
        problems.append("object channel formats %s, expected %s" % (sorted(seen), sorted(expected)))

    for p in problems:
        print(p)
    print("checked %d track UIDs, %d object channel formats" % (len(xml_uids), len(seen)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
