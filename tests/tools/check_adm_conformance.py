#!/usr/bin/python3
"""Reads an ADM master the way a strict reader of the BS.2076 audio
definition model (in the axml and chna chunks of a BW64/RF64 file, as
BS.2088 places them) does, and lists everything such a reader refuses.

It shares nothing with the library: the chunks are walked with struct, the
document is parsed with xml.etree.ElementTree, and every rule below is the
model's own, as the standard states it:

- the file: RF64 (or BW64/RIFF) with ds64, a PCM fmt chunk, data, and one
  axml and one chna chunk;
- the document's version: none declared (read as version 1) or a version 1
  or 2 declaration on audioFormatExtended; nothing the declared version
  lacks (gainUnit came with version 2);
- identifiers: APR_/ACO_/AO_ with four hexadecimal digits, AP_/AC_/AS_
  with eight, AB_ with eight, an underscore and eight, AT_ with eight, an
  underscore and two, ATU_ with eight; the type digits of AP_/AC_ equal the
  element's typeLabel and typeLabel agrees with typeDefinition; a block's
  digits are its channel format's, a track format's are its stream
  format's, a stream format's type digits its channel format's; numbers
  below 1000 (hex) belong to the common definitions, which the file does not
  carry, so none of them is used; every identifier is unique;
- required attributes of each element, and no attribute or sub-element
  that the model does not define for it;
- every *IDRef names an element of the right kind, and the references hold
  both ways: a programme's contents, a content's objects, an object's packs
  and track UIDs (one track UID for each channel of its packs, each track
  UID naming one of those packs), a pack's channels (of the pack's type), a
  PCM stream format naming its channel format and no pack, a stream
  format's track formats naming it back, a track UID's track format and
  pack; each of these is named by something (nothing dangles unused);
- the chna chunk: its size, its counts, one row per track UID of the axml
  with the same track format and pack, track indices within the file's
  channels, each channel carrying one track UID;
- times: "hh:mm:ss.fffff" (two digits each for hours, minutes and seconds,
  five for the fraction) in a version 1 document, read exactly as written
  (whole units of 10 us, never as floating point numbers or samples); each
  start and end within 5 us of a sample of the file's rate (so that it names
  one sample; a block's duration alone need not); a programme's end is the
  file's length; objects lie within the programme; each block lasts some
  time, and the blocks of a channel follow one another exactly as written:
  the first starts at 0, each one's rtime + duration is the next one's
  rtime, and the last ends with its object, never after it;
- block values: cartesian positions X and Y (Z optional) within -1 to 1,
  extents within 0 to 1, gains of at least 0, objectDivergence carrying its
  amount (0 to 1) with a positionRange within 0 to 1, jumpPosition 0 or 1
  with an interpolation length no longer than the block's duration as
  written (both read exactly);
- the LFE: a DirectSpeakers channel with "LFE" in a speaker label carries a
  low-pass frequency element (at most 200 Hz), and only such a channel
  does;
- dialogue: 0, 1 or 2 with the kind attribute that goes with it;
- the one element of the master's own inside audioFormatExtended, the trim
  section (ObjectMasterFile), only as its last child and in its fixed form:
  the warp mode (0 to 3) twice, then trim records of types 0 to 8 in
  ascending order, each holding its type alone or its type and the five
  values.

And what the master promises beyond the model: one programme, ending where
the audio ends; every object from the programme's start to its end; every
channel of the file carrying one track UID; each channel's blocks numbered
from 1, the first starting at the object's start; a track UID in one
object only; the trim section present or not as --trim says.

Usage: check_adm_conformance.py MASTER [--trim present|absent|any]
Prints each problem on a line of its own, then a summary line; exits 1 when
there is a problem.
"""

import argparse
import fractions
import re
import struct
import sys
import xml.etree.ElementTree as ET

problems = []


def fault(text):
    problems.append(text)


# --------------------------------------------------------------------------
# The file
# --------------------------------------------------------------------------

def read_file(path):
    with open(path, "rb") as fh:
        data = fh.read()
    if len(data) < 12 or data[0:4] not in (b"RF64", b"BW64", b"RIFF") or data[8:12] != b"WAVE":
        raise SystemExit("%s: not an RF64/BW64/RIFF WAVE file" % path)
    form = data[0:4]
    chunks = []
    pos = 12
    ds64 = None
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4].decode("latin-1")
        size = struct.unpack_from("<I", data, pos + 4)[0]
        if cid == "ds64":
            ds64 = struct.unpack_from("<QQQ", data, pos + 8)
        if cid == "data" and ds64 is not None:
            if size == 0xFFFFFFFF:
                size = ds64[1]
            elif size != ds64[1]:
                fault("data chunk size %d, ds64 says %d" % (size, ds64[1]))
        if pos + 8 + size > len(data):
            fault("chunk %s runs past the end of the file" % cid)
            break
        chunks.append((cid, pos + 8, size))
        pos += 8 + size + (size & 1)
    if pos != len(data) and not problems:
        fault("%d bytes after the last chunk" % (len(data) - pos))
    ids = [c[0] for c in chunks]
    if form != b"RIFF":
        if not ids or ids[0] != "ds64":
            fault("the ds64 chunk is not the first chunk of an %s file" % form.decode())
        elif ds64[0] != len(data) - 8:
            fault("ds64 RIFF size %d, the file holds %d bytes after the first eight" % (ds64[0], len(data) - 8))
    for cid in ("fmt ", "data", "axml", "chna"):
        if ids.count(cid) != 1:
            raise SystemExit("%s: %d %r chunks, expected one" % (path, ids.count(cid), cid))
    body = {cid: data[at:at + size] for cid, at, size in chunks}
    fmt = body["fmt "]
    tag, channels, rate, byte_rate, align, bits = struct.unpack_from("<HHIIHH", fmt, 0)
    if tag not in (1, 0xFFFE):
        fault("fmt format tag %#x is not PCM" % tag)
    if align != channels * bits // 8 or byte_rate != rate * align:
        fault("fmt block align %d and byte rate %d disagree with %d channels of %d bits at %d Hz"
              % (align, byte_rate, channels, bits, rate))
    data_size = len(body["data"])
    if data_size % align:
        fault("data size %d is not a whole number of %d-byte sample frames" % (data_size, align))
    samples = data_size // align
    if form != b"RIFF" and ds64 is not None and ds64[2] != samples:
        fault("ds64 sample count %d, the data chunk holds %d" % (ds64[2], samples))
    return {"channels": channels, "rate": rate, "bits": bits, "samples": samples,
            "axml": body["axml"], "chna": body["chna"]}


# --------------------------------------------------------------------------
# chna
# --------------------------------------------------------------------------

def read_chna(chna, channels):
    rows = []
    if len(chna) < 4:
        fault("chna chunk of %d bytes" % len(chna))
        return rows
    tracks, uids = struct.unpack_from("<HH", chna, 0)
    if len(chna) != 4 + 40 * uids:
        fault("chna holds %d bytes, %d UIDs need %d" % (len(chna), uids, 4 + 40 * uids))
        uids = min(uids, (len(chna) - 4) // 40)
    for i in range(uids):
        entry = chna[4 + 40 * i:4 + 40 * (i + 1)]
        index = struct.unpack_from("<H", entry, 0)[0]
        try:
            uid, track, pack = entry[2:14].decode("ascii"), entry[14:28].decode("ascii"), \
                entry[28:39].decode("ascii")
        except UnicodeDecodeError:
            fault("chna row %d is not ASCII" % (i + 1))
            continue
        if entry[39] != 0:
            fault("chna row %d: the byte after the pack reference is %d, not 0" % (i + 1, entry[39]))
        if not 1 <= index <= channels:
            fault("chna row %d: track index %d, the file has %d channels" % (i + 1, index, channels))
        rows.append((index, uid, track, pack))
    indices = {r[0] for r in rows}
    if tracks != len(indices):
        fault("chna counts %d tracks, its rows use %d track indices" % (tracks, len(indices)))
    if indices != set(range(1, channels + 1)):
        fault("chna track indices %s, not each of the %d channels" % (sorted(indices), channels))
    if len({r[1] for r in rows}) != len(rows):
        fault("chna names a track UID twice")
    return rows


# --------------------------------------------------------------------------
# The document
# --------------------------------------------------------------------------

HEX4 = "[0-9a-fA-F]{4}"
HEX8 = "[0-9a-fA-F]{8}"
ID_FORMS = {
    "audioProgramme": ("audioProgrammeID", re.compile("APR_(%s)$" % HEX4)),
    "audioContent": ("audioContentID", re.compile("ACO_(%s)$" % HEX4)),
    "audioObject": ("audioObjectID", re.compile("AO_(%s)$" % HEX4)),
    "audioPackFormat": ("audioPackFormatID", re.compile("AP_(%s)(%s)$" % (HEX4, HEX4))),
    "audioChannelFormat": ("audioChannelFormatID", re.compile("AC_(%s)(%s)$" % (HEX4, HEX4))),
    "audioStreamFormat": ("audioStreamFormatID", re.compile("AS_(%s)(%s)$" % (HEX4, HEX4))),
    "audioTrackFormat": ("audioTrackFormatID", re.compile("AT_(%s)(%s)_([0-9a-fA-F]{2})$" % (HEX4, HEX4))),
    "audioTrackUID": ("UID", re.compile("ATU_(%s)$" % HEX8)),
}
BLOCK_ID = re.compile("AB_(%s)(%s)_(%s)$" % (HEX4, HEX4, HEX8))
REF_KIND = {
    "audioContentIDRef": "audioContent",
    "audioObjectIDRef": "audioObject",
    "audioPackFormatIDRef": "audioPackFormat",
    "audioChannelFormatIDRef": "audioChannelFormat",
    "audioStreamFormatIDRef": "audioStreamFormat",
    "audioTrackFormatIDRef": "audioTrackFormat",
    "audioTrackUIDRef": "audioTrackUID",
}
TYPES = {"0001": "DirectSpeakers", "0002": "Matrix", "0003": "Objects", "0004": "HOA", "0005": "Binaural"}
FORMATS = {"0001": "PCM"}

# Attributes and sub-elements the model defines, by element (version 1),
# and what version 2 adds.
ATTRIBUTES = {
    "audioProgramme": {"audioProgrammeID", "audioProgrammeName", "audioProgrammeLanguage", "start", "end",
                       "typeLabel", "typeDefinition", "formatLabel", "formatDefinition", "maxDuckingDepth"},
    "audioContent": {"audioContentID", "audioContentName", "audioContentLanguage", "typeLabel", "typeDefinition"},
    "audioObject": {"audioObjectID", "audioObjectName", "start", "duration", "dialogue", "importance", "interact",
                    "disableDucking", "typeLabel", "typeDefinition"},
    "audioPackFormat": {"audioPackFormatID", "audioPackFormatName", "typeLabel", "typeDefinition", "importance"},
    "audioChannelFormat": {"audioChannelFormatID", "audioChannelFormatName", "typeLabel", "typeDefinition"},
    "audioBlockFormat": {"audioBlockFormatID", "rtime", "duration"},
    "audioStreamFormat": {"audioStreamFormatID", "audioStreamFormatName", "formatLabel", "formatDefinition"},
    "audioTrackFormat": {"audioTrackFormatID", "audioTrackFormatName", "formatLabel", "formatDefinition"},
    "audioTrackUID": {"UID", "sampleRate", "bitDepth"},
    "position": {"coordinate", "bound", "screenEdgeLock"},
    "gain": set(),
    "jumpPosition": {"interpolationLength"},
    "objectDivergence": {"azimuthRange", "positionRange"},
    "frequency": {"typeDefinition"},
    "dialogue": {"nonDialogueContentKind", "dialogueContentKind", "mixedContentKind"},
    "channelLock": {"maxDistance"},
}
ATTRIBUTES_V2 = {"gain": {"gainUnit"}, "audioBlockFormat": {"lstart", "lduration", "initializeBlock"}}
REQUIRED = {
    "audioProgramme": ("audioProgrammeID", "audioProgrammeName"),
    "audioContent": ("audioContentID", "audioContentName"),
    "audioObject": ("audioObjectID", "audioObjectName"),
    "audioPackFormat": ("audioPackFormatID", "audioPackFormatName", "typeLabel|typeDefinition"),
    "audioChannelFormat": ("audioChannelFormatID", "audioChannelFormatName", "typeLabel|typeDefinition"),
    "audioBlockFormat": ("audioBlockFormatID",),
    "audioStreamFormat": ("audioStreamFormatID", "audioStreamFormatName", "formatLabel|formatDefinition"),
    "audioTrackFormat": ("audioTrackFormatID", "audioTrackFormatName", "formatLabel|formatDefinition"),
    "audioTrackUID": ("UID",),
    "position": ("coordinate",),
    "frequency": ("typeDefinition",),
}
CHILDREN = {
    "audioProgramme": {"audioContentIDRef", "loudnessMetadata", "audioProgrammeReferenceScreen"},
    "audioContent": {"audioObjectIDRef", "loudnessMetadata", "dialogue"},
    "audioObject": {"audioPackFormatIDRef", "audioObjectIDRef", "audioComplementaryObjectIDRef", "audioTrackUIDRef",
                    "audioObjectInteraction"},
    "audioPackFormat": {"audioChannelFormatIDRef", "audioPackFormatIDRef", "absoluteDistance",
                        "encodePackFormatIDRef", "decodePackFormatIDRef", "inputPackFormatIDRef",
                        "outputPackFormatIDRef", "normalization", "nfcRefDist", "screenRef"},
    "audioChannelFormat": {"audioBlockFormat", "frequency"},
    "audioBlockFormat": {"speakerLabel", "position", "gain", "importance", "cartesian", "width", "height", "depth",
                         "diffuse", "channelLock", "objectDivergence", "jumpPosition", "screenRef", "zoneExclusion",
                         "matrix", "outputChannelFormatIDRef", "equation", "order", "degree", "normalization",
                         "nfcRefDist"},
    "audioStreamFormat": {"audioChannelFormatIDRef", "audioPackFormatIDRef", "audioTrackFormatIDRef"},
    "audioTrackFormat": {"audioStreamFormatIDRef"},
    "audioTrackUID": {"audioMXFLookUp", "audioTrackFormatIDRef", "audioPackFormatIDRef"},
}
CHILDREN_V2 = {"audioBlockFormat": {"headLocked", "headphoneVirtualise"},
               "audioTrackUID": {"audioChannelFormatIDRef"}}
TOP = ("audioProgramme", "audioContent", "audioObject", "audioPackFormat", "audioChannelFormat",
       "audioStreamFormat", "audioTrackFormat", "audioTrackUID")
VERSIONS = {None: 1, "ITU-R_BS.2076-1": 1, "ITU-R_BS.2076-2": 2}
TIME_V1 = re.compile(r"(\d{2}):(\d{2}):(\d{2})\.(\d{5})$")
UNITS = 100000  # units of a version 1 time in a second (10 us each)


def time_text(units):
    """Whole units of 10 us as "hh:mm:ss.fffff"."""
    s, f = divmod(units, UNITS)
    return "%02d:%02d:%02d.%05d" % (s // 3600, s % 3600 // 60, s % 60, f)


class Document:
    def __init__(self, ns, version, rate):
        self.ns = ns
        self.version = version
        self.rate = rate
        self.by_id = {kind: {} for kind in TOP}
        self.named = {kind: {} for kind in TOP}  # identifier -> number of elements naming it
        self.channel_type = {}  # channel format -> typeLabel
        self.block_ends = {}  # channel format -> [(end in units, block)]

    def get(self, kind, ident):
        return self.by_id[kind].get(ident)

    def count(self, kind, idents):
        for ident in idents:
            self.named[kind][ident] = self.named[kind].get(ident, 0) + 1

    def pack_channels(self, ident, seen=()):
        """The channel formats of a pack and of the packs it holds."""
        el = self.get("audioPackFormat", ident)
        if el is None or ident in seen:
            return []
        out = self.refs(el, "audioChannelFormatIDRef")
        for sub in self.refs(el, "audioPackFormatIDRef"):
            out += self.pack_channels(sub, seen + (ident,))
        return out

    def channel_of_uid(self, uid):
        """The channel format a track UID carries: its track format's
        stream format's channel format."""
        track = self.first(self.get("audioTrackUID", uid), "audioTrackFormatIDRef")
        stream = self.first(track, "audioStreamFormatIDRef")
        names = self.refs(stream, "audioChannelFormatIDRef") if stream is not None else []
        return names[0] if names else None

    def first(self, el, ref):
        """The element that the first `ref` of `el` names, or None."""
        names = self.refs(el, ref) if el is not None else []
        return self.get(REF_KIND[ref], names[0]) if names else None

    def tag(self, el):
        """The element's name in the document's namespace, or None."""
        if not el.tag.startswith(self.ns):
            return None
        return el.tag[len(self.ns):]

    def children(self, el, name):
        return [c for c in el if self.tag(c) == name]

    def refs(self, el, name):
        return [(c.text or "") for c in el if self.tag(c) == name]

    def units(self, text, what):
        """A time as the whole number of 10 us units it spells, or None."""
        m = TIME_V1.match(text or "")
        if m is None:
            fault("%s: time %r is not hh:mm:ss.fffff" % (what, text))
            return None
        h, mi, s, f = (int(g) for g in m.groups())
        if mi > 59 or s > 59:
            fault("%s: time %r has minutes or seconds above 59" % (what, text))
            return None
        return ((h * 60 + mi) * 60 + s) * UNITS + f

    def sample_at(self, units, what):
        """The sample a moment names: the nearest one, which must lie within
        5 us (half a unit), in integers."""
        n = (2 * units * self.rate + UNITS) // (2 * UNITS)
        if 2 * abs(units * self.rate - n * UNITS) > self.rate:
            fault("%s: time %r lies between samples at %d Hz" % (what, time_text(units), self.rate))
        return n

    def samples(self, text, what):
        """A moment as a whole number of samples, or None."""
        u = self.units(text, what)
        return None if u is None else self.sample_at(u, what)


def number(text, what, low=None, high=None):
    if text is None or not text.strip():
        fault("%s: carries no value" % what)
        return None
    try:
        v = float(text)
    except (TypeError, ValueError):
        fault("%s: %r is not a number" % (what, text))
        return None
    if v != v or v in (float("inf"), float("-inf")):
        fault("%s: %r is not a finite number" % (what, text))
        return None
    if (low is not None and v < low) or (high is not None and v > high):
        fault("%s: %s lies outside %s to %s" % (what, text, low, high))
    return v


def check_attributes(doc, el, name, what):
    allowed = ATTRIBUTES.get(name)
    if allowed is not None:
        allowed = set(allowed)
        if doc.version >= 2:
            allowed |= ATTRIBUTES_V2.get(name, set())
        for key in el.attrib:
            if key not in allowed:
                later = key in ATTRIBUTES_V2.get(name, set())
                fault("%s: attribute %s %s" % (what, key, "is a version 2 feature, the document declares version 1"
                                               if later else "is not defined for %s" % name))
    for need in REQUIRED.get(name, ()):
        if not any(el.get(k) not in (None, "") for k in need.split("|")):
            fault("%s: required attribute %s missing" % (what, need.replace("|", " or ")))
    allowed_children = CHILDREN.get(name)
    if allowed_children is not None:
        allowed_children = set(allowed_children)
        if doc.version >= 2:
            allowed_children |= CHILDREN_V2.get(name, set())
        for c in el:
            t = doc.tag(c)
            if t not in allowed_children:
                fault("%s: sub-element %s is not defined for %s" % (what, t or c.tag, name))


def check_labels(el, what, label_key, def_key, table):
    label, definition = el.get(label_key), el.get(def_key)
    if label is not None and label not in table:
        fault("%s: %s %r is not one of %s" % (what, label_key, label, sorted(table)))
    if definition is not None and definition not in table.values():
        fault("%s: %s %r is not one of %s" % (what, def_key, definition, sorted(table.values())))
    if label in table and definition is not None and table[label] != definition:
        fault("%s: %s %s is %s, not %s" % (what, label_key, label, table[label], definition))
    if label is None:
        label = {v: k for k, v in table.items()}.get(definition)
    return label


def parse_document(axml, rate):
    """The document's audioFormatExtended and version, or an exit."""
    try:
        root = ET.fromstring(axml)
    except ET.ParseError as e:
        raise SystemExit("the axml chunk is not well-formed XML: %s" % e)
    m = re.match(r"\{(urn:ebu:metadata-schema:ebuCore_[0-9]+)\}ebuCoreMain$", root.tag)
    if m is None:
        raise SystemExit("the axml root is %s, not an ebuCoreMain element" % root.tag)
    ns = "{%s}" % m.group(1)
    afes = root.findall("%scoreMetadata/%sformat/%saudioFormatExtended" % (ns, ns, ns))
    if len(afes) != 1:
        raise SystemExit("%d audioFormatExtended elements, expected one" % len(afes))
    declared = afes[0].get("version")
    if declared not in VERSIONS:
        fault("audioFormatExtended declares the unknown version %r" % declared)
    return afes[0], Document(ns, VERSIONS.get(declared, 1), rate)


def check_identifiers(doc, afe):
    """Files the top-level elements by kind and identifier; returns the
    trim sections found as (position, element)."""
    trim = []
    for i, el in enumerate(afe):
        name = doc.tag(el)
        if name == "ObjectMasterFile":
            trim.append((i, el))
            continue
        if name not in TOP:
            fault("audioFormatExtended holds %s, which the model does not define" % (name or el.tag))
            continue
        key, form = ID_FORMS[name]
        ident = el.get(key, "")
        what = "%s %s" % (name, ident)
        check_attributes(doc, el, name, what)
        m = form.match(ident)
        if m is None:
            fault("%s: %s %r is not of the form %s" % (name, key, ident, form.pattern))
            continue
        digits = m.group(2) if name in ("audioPackFormat", "audioChannelFormat", "audioStreamFormat",
                                        "audioTrackFormat") else m.group(1)
        if name == "audioTrackUID":
            if int(digits, 16) == 0:
                fault("%s: ATU_00000000 names no track" % what)
        elif int(digits, 16) < 0x1000:
            fault("%s: numbers below 1000 belong to the common definitions" % what)
        if name == "audioTrackFormat" and int(m.group(3), 16) == 0:
            fault("%s: track number 00" % what)
        if ident in doc.by_id[name]:
            fault("%s: identifier used twice" % what)
        doc.by_id[name][ident] = el
    all_ids = [i for kind in doc.by_id.values() for i in kind]
    if len(all_ids) != len(set(all_ids)):
        fault("an identifier names elements of two kinds")
    for el in afe.iter():
        name = doc.tag(el)
        if name in REF_KIND and (el.text or "") not in doc.by_id[REF_KIND[name]]:
            fault("%s %r names no %s" % (name, el.text, REF_KIND[name]))
    return trim


def check_programme(doc, total):
    for ident, el in doc.by_id["audioProgramme"].items():
        what = "audioProgramme " + ident
        start = doc.samples(el.get("start", "00:00:00.00000"), what + " start")
        end = doc.samples(el.get("end"), what + " end") if el.get("end") is not None else None
        if end is not None and end != total:
            fault("%s: ends at sample %d, the file holds %d samples" % (what, end, total))
        if start is not None and end is not None and start >= end:
            fault("%s: starts at or after its end" % what)
        contents = doc.refs(el, "audioContentIDRef")
        if not contents:
            fault("%s: names no audioContent" % what)
        doc.count("audioContent", contents)
    if len(doc.by_id["audioProgramme"]) != 1:
        fault("%d audioProgramme elements, the master has one" % len(doc.by_id["audioProgramme"]))
    kinds = {"0": "nonDialogueContentKind", "1": "dialogueContentKind", "2": "mixedContentKind"}
    for ident, el in doc.by_id["audioContent"].items():
        what = "audioContent " + ident
        objects = doc.refs(el, "audioObjectIDRef")
        if not objects:
            fault("%s: names no audioObject" % what)
        doc.count("audioObject", objects)
        for d in doc.children(el, "dialogue"):
            check_attributes(doc, d, "dialogue", what + " dialogue")
            if d.text not in kinds:
                fault("%s: dialogue %r is not 0, 1 or 2" % (what, d.text))
                continue
            for key, value in d.attrib.items():
                if key != kinds[d.text]:
                    fault("%s: dialogue %s carries %s" % (what, d.text, key))
                elif not value.isdigit():
                    fault("%s: %s %r is not a whole number" % (what, key, value))


def check_packs_and_channels(doc):
    """Returns the number of blocks."""
    for ident, el in doc.by_id["audioPackFormat"].items():
        what = "audioPackFormat " + ident
        label = check_labels(el, what, "typeLabel", "typeDefinition", TYPES)
        if ident[3:7] != label:
            fault("%s: type digits %s, typeLabel %s" % (what, ident[3:7], label))
        channels = doc.refs(el, "audioChannelFormatIDRef")
        if not channels and not doc.refs(el, "audioPackFormatIDRef"):
            fault("%s: names no channel format" % what)
        doc.count("audioChannelFormat", channels)
        doc.count("audioPackFormat", doc.refs(el, "audioPackFormatIDRef"))
        for c in channels:
            if c in doc.by_id["audioChannelFormat"] and c[3:7] != label:
                fault("%s: holds %s of another type" % (what, c))
    blocks_seen = 0
    for ident, el in doc.by_id["audioChannelFormat"].items():
        what = "audioChannelFormat " + ident
        label = check_labels(el, what, "typeLabel", "typeDefinition", TYPES)
        doc.channel_type[ident] = label
        if ident[3:7] != label:
            fault("%s: type digits %s, typeLabel %s" % (what, ident[3:7], label))
        blocks = doc.children(el, "audioBlockFormat")
        if not blocks:
            fault("%s: holds no audioBlockFormat" % what)
        blocks_seen += len(blocks)
        check_frequencies(doc, el, what, label, blocks)
        check_blocks(doc, ident, what, label, blocks)
    return blocks_seen


def check_streams_and_tracks(doc):
    streams_of = {}
    for ident, el in doc.by_id["audioStreamFormat"].items():
        what = "audioStreamFormat " + ident
        label = check_labels(el, what, "formatLabel", "formatDefinition", FORMATS)
        channels = doc.refs(el, "audioChannelFormatIDRef")
        packs = doc.refs(el, "audioPackFormatIDRef")
        if label == "0001":
            if packs:
                fault("%s: a PCM stream format names its channel format, not the pack %s" % (what, packs[0]))
            if len(channels) != 1:
                fault("%s: a PCM stream format names one channel format, this names %d" % (what, len(channels)))
        elif len(channels) + len(packs) != 1:
            fault("%s: names %d channel and %d pack formats, expected one of either" % (what, len(channels),
                                                                                         len(packs)))
        for c in channels:
            streams_of.setdefault(c, []).append(ident)
            if c in doc.channel_type and ident[3:7] != doc.channel_type[c]:
                fault("%s: type digits %s, its channel format %s is of type %s" % (what, ident[3:7], c,
                                                                                   doc.channel_type[c]))
        for t in doc.refs(el, "audioTrackFormatIDRef"):
            track = doc.get("audioTrackFormat", t)
            if track is not None and doc.refs(track, "audioStreamFormatIDRef") != [ident]:
                fault("%s: names %s, which does not name it back" % (what, t))
    for c in doc.by_id["audioChannelFormat"]:
        if len(streams_of.get(c, [])) != 1:
            fault("audioChannelFormat %s: carried by %d stream formats, expected one" % (c, len(streams_of.get(c,
                                                                                                          []))))
    for ident, el in doc.by_id["audioTrackFormat"].items():
        what = "audioTrackFormat " + ident
        label = check_labels(el, what, "formatLabel", "formatDefinition", FORMATS)
        streams = doc.refs(el, "audioStreamFormatIDRef")
        if len(streams) != 1:
            fault("%s: names %d stream formats, expected one" % (what, len(streams)))
            continue
        doc.count("audioStreamFormat", streams)
        stream = doc.get("audioStreamFormat", streams[0])
        if stream is None:
            continue
        if ident[3:11] != streams[0][3:11]:
            fault("%s: digits differ from its stream format %s" % (what, streams[0]))
        if check_labels(stream, "", "formatLabel", "formatDefinition", FORMATS) != label:
            fault("%s: format differs from its stream format's" % what)
        listed = doc.refs(stream, "audioTrackFormatIDRef")
        if listed and ident not in listed:
            fault("%s: its stream format %s does not name it" % (what, streams[0]))


def check_uids_and_objects(doc, info):
    total = info["samples"]
    for ident, el in doc.by_id["audioTrackUID"].items():
        what = "audioTrackUID " + ident
        tracks = doc.refs(el, "audioTrackFormatIDRef")
        packs = doc.refs(el, "audioPackFormatIDRef")
        if len(tracks) != 1 or len(packs) != 1:
            fault("%s: names %d track formats and %d packs, expected one each" % (what, len(tracks), len(packs)))
        doc.count("audioTrackFormat", tracks)
        channel = doc.channel_of_uid(ident)
        if packs and channel is not None and channel not in doc.pack_channels(packs[0]):
            fault("%s: its channel format %s is not in its pack %s" % (what, channel, packs[0]))
        for key, want in (("sampleRate", info["rate"]), ("bitDepth", info["bits"])):
            if el.get(key) is not None and el.get(key) != str(want):
                fault("%s: %s %s, the file's is %d" % (what, key, el.get(key), want))
    for ident, el in doc.by_id["audioObject"].items():
        what = "audioObject " + ident
        start = doc.samples(el.get("start", "00:00:00.00000"), what + " start")
        length = doc.units(el.get("duration"), what + " duration") if el.get("duration") else None
        duration = doc.sample_at(length, what + " duration") if length is not None else None
        if start is not None and duration is not None and start + duration > total:
            fault("%s: ends at sample %d, after the programme's %d" % (what, start + duration, total))
        if (start, duration) != (0, total):
            fault("%s: spans samples %s + %s, the master's objects span the programme (%d)" % (what, start,
                                                                                               duration, total))
        packs = doc.refs(el, "audioPackFormatIDRef")
        uids = doc.refs(el, "audioTrackUIDRef")
        doc.count("audioPackFormat", packs)
        doc.count("audioTrackUID", uids)
        wanted = sorted(c for p in packs for c in doc.pack_channels(p))
        got = sorted(filter(None, (doc.channel_of_uid(u) for u in uids)))
        if wanted != got:
            fault("%s: its track UIDs carry channels %s, its packs hold %s" % (what, got, wanted))
        for u in uids:
            uel = doc.get("audioTrackUID", u)
            if uel is not None and not set(doc.refs(uel, "audioPackFormatIDRef")) <= set(packs):
                fault("%s: track UID %s names a pack the object does not" % (what, u))
        for c in set(wanted):
            ends = doc.block_ends.get(c, [])
            if length is None or not ends:
                continue
            for end, bwhat in ends:
                if end > length:
                    fault("%s: ends at %s, after its object %s (%s)" % (bwhat, time_text(end), ident,
                                                                       time_text(length)))
            if ends[-1][0] < length:
                fault("%s: the last block ends at %s, before its object %s (%s)" % (ends[-1][1], time_text(ends[-1][0]),
                                                                                    ident, time_text(length)))


def check_reached(doc):
    """Every element is named by the one above it: nothing left over."""
    above = {"audioContent": "programme", "audioObject": "content", "audioPackFormat": "object",
             "audioChannelFormat": "pack", "audioStreamFormat": "track format",
             "audioTrackFormat": "track UID", "audioTrackUID": "object"}
    for kind, by in above.items():
        for ident in doc.by_id[kind]:
            n = doc.named[kind].get(ident, 0)
            if n == 0:
                fault("%s %s: named by no %s" % (kind, ident, by))
            elif kind == "audioTrackUID" and n > 1:
                fault("%s %s: named by %d objects" % (kind, ident, n))


def check_chna_rows(doc, chna_rows):
    rows = {uid: (track, pack) for _, uid, track, pack in chna_rows}
    for uid, el in doc.by_id["audioTrackUID"].items():
        if uid not in rows:
            fault("audioTrackUID %s has no chna row" % uid)
            continue
        want = ((doc.refs(el, "audioTrackFormatIDRef") or [""])[0], (doc.refs(el, "audioPackFormatIDRef") or [""])[0])
        if rows[uid] != want:
            fault("chna row of %s names %s and %s, the axml %s and %s" % (uid, rows[uid][0], rows[uid][1],
                                                                          want[0], want[1]))
    for index, uid, track, pack in chna_rows:
        for ref, kind in ((uid, "audioTrackUID"), (track, "audioTrackFormat"), (pack, "audioPackFormat")):
            if ref not in doc.by_id[kind]:
                fault("chna track %d names %s, which the axml lacks" % (index, ref))


def check_document(axml, info, chna_rows, expect_trim):
    afe, doc = parse_document(axml, info["rate"])
    trim = check_identifiers(doc, afe)
    check_programme(doc, info["samples"])
    blocks = check_packs_and_channels(doc)
    check_streams_and_tracks(doc)
    check_uids_and_objects(doc, info)
    check_reached(doc)
    check_chna_rows(doc, chna_rows)
    check_trim(doc, list(afe), trim, expect_trim)
    return doc, blocks


def check_frequencies(doc, el, what, label, blocks):
    lows = []
    for f in doc.children(el, "frequency"):
        check_attributes(doc, f, "frequency", what + " frequency")
        kind = f.get("typeDefinition")
        if kind not in ("lowPass", "highPass"):
            fault("%s: frequency typeDefinition %r is not lowPass or highPass" % (what, kind))
        value = number(f.text, what + " frequency", 0.0)
        if kind == "lowPass":
            lows.append(value)
    kinds = [f.get("typeDefinition") for f in doc.children(el, "frequency")]
    if len(kinds) != len(set(kinds)):
        fault("%s: two frequency elements of one kind" % what)
    labels = [s.text or "" for b in blocks for s in doc.children(b, "speakerLabel")]
    is_lfe = label == "0001" and any("LFE" in s.upper() for s in labels)
    if is_lfe and not lows:
        fault("%s: speaker label %s, but no lowPass frequency marks it as the LFE" % (what, labels[0]))
    if lows and not is_lfe:
        fault("%s: a lowPass frequency on a channel that is not the LFE" % what)
    for v in lows:
        if v is not None and not 0 < v <= 200:
            fault("%s: LFE low-pass at %s Hz" % (what, v))


def check_blocks(doc, channel, what, label, blocks):
    previous_end = None
    timed = []
    for j, b in enumerate(blocks, 1):
        ident = b.get("audioBlockFormatID", "")
        bwhat = "%s block %s" % (what, ident)
        check_attributes(doc, b, "audioBlockFormat", bwhat)
        m = BLOCK_ID.match(ident)
        if m is None or ident[3:11] != channel[3:11]:
            fault("%s: block identifier %r does not carry its channel's digits" % (what, ident))
        elif int(m.group(3), 16) != j:
            fault("%s: block %d numbered %s" % (what, j, m.group(3)))
        rtime, duration = b.get("rtime"), b.get("duration")
        if (rtime is None) != (duration is None):
            fault("%s: rtime and duration come together" % bwhat)
        # Times as written, in units: a reader that takes them exactly sees
        # an overlap or a gap where one block's end is not the next start.
        start = doc.units(rtime, bwhat + " rtime") if rtime is not None else None
        length = doc.units(duration, bwhat + " duration") if duration is not None else None
        if start is not None and length is not None:
            doc.sample_at(start, bwhat + " rtime")
            doc.sample_at(start + length, bwhat + " end")
            if length <= 0:
                fault("%s: lasts no time" % bwhat)
            if previous_end is not None and start != previous_end:
                fault("%s: starts at %s, the block before ends at %s (%s of %d us)"
                      % (bwhat, time_text(start), time_text(previous_end),
                         "an overlap" if start < previous_end else "a gap", 10 * abs(start - previous_end)))
            if previous_end is None and start != 0:
                fault("%s: the first block starts at %s" % (bwhat, time_text(start)))
            previous_end = start + length
            timed.append(j)
            doc.block_ends.setdefault(channel, []).append((previous_end, bwhat))
        elif len(blocks) > 1:
            fault("%s: one of several blocks without rtime and duration" % bwhat)

        cart = doc.children(b, "cartesian")
        cartesian = bool(cart) and (cart[0].text or "").strip() == "1"
        if cart and (cart[0].text or "").strip() not in ("0", "1"):
            fault("%s: cartesian %r is not 0 or 1" % (bwhat, cart[0].text))
        coords = {}
        for p in doc.children(b, "position"):
            check_attributes(doc, p, "position", bwhat + " position")
            c = p.get("coordinate")
            if c in coords and p.get("bound") is None:
                fault("%s: position %s twice" % (bwhat, c))
            coords[c] = p.text
        names = set(coords)
        if label == "0001":
            cartesian = cartesian or bool(names & {"X", "Y", "Z"})
            if not doc.children(b, "speakerLabel") and not names:
                fault("%s: neither a speaker label nor a position" % bwhat)
        if cartesian:
            if not {"X", "Y"} <= names or not names <= {"X", "Y", "Z"}:
                fault("%s: cartesian position %s, needs X and Y (and Z at most)" % (bwhat, sorted(names)))
            for c in names & {"X", "Y", "Z"}:
                number(coords[c], "%s position %s" % (bwhat, c), -1.0, 1.0)
        elif label in ("0001", "0003"):
            if not {"azimuth", "elevation"} <= names or not names <= {"azimuth", "elevation", "distance"}:
                fault("%s: polar position %s, needs azimuth and elevation" % (bwhat, sorted(names)))
        if label == "0003":
            check_object_block(doc, b, bwhat, cartesian, length, duration)
        elif label == "0001" and doc.children(b, "jumpPosition"):
            fault("%s: jumpPosition in a DirectSpeakers block" % bwhat)


def check_object_block(doc, b, what, cartesian, length, duration_text):
    for extent in ("width", "height", "depth"):
        for e in doc.children(b, extent):
            number(e.text, "%s %s" % (what, extent), 0.0, 1.0 if cartesian else None)
    for g in doc.children(b, "gain"):
        check_attributes(doc, g, "gain", what + " gain")
        if g.get("gainUnit", "linear") == "linear":
            number(g.text, what + " gain", 0.0)
        elif g.get("gainUnit") == "dB":
            number(g.text, what + " gain")
        else:
            fault("%s: gainUnit %r is not linear or dB" % (what, g.get("gainUnit")))
    for d in doc.children(b, "objectDivergence"):
        check_attributes(doc, d, "objectDivergence", what + " objectDivergence")
        number(d.text, what + " objectDivergence", 0.0, 1.0)
        if cartesian:
            if d.get("azimuthRange") is not None:
                fault("%s: azimuthRange in a cartesian block" % what)
            if d.get("positionRange") is not None:
                number(d.get("positionRange"), what + " positionRange", 0.0, 1.0)
        elif d.get("positionRange") is not None:
            fault("%s: positionRange in a polar block" % what)
    for jp in doc.children(b, "jumpPosition"):
        check_attributes(doc, jp, "jumpPosition", what + " jumpPosition")
        if (jp.text or "").strip() not in ("0", "1"):
            fault("%s: jumpPosition %r is not 0 or 1" % (what, jp.text))
        if jp.get("interpolationLength") is not None:
            v = number(jp.get("interpolationLength"), what + " interpolationLength", 0.0)
            if v is not None and length is not None and \
                    fractions.Fraction(jp.get("interpolationLength").strip()) > fractions.Fraction(length, UNITS):
                fault("%s: interpolation over %s s, longer than the block's duration %s"
                      % (what, jp.get("interpolationLength"), duration_text))
    if len(doc.children(b, "jumpPosition")) > 1:
        fault("%s: two jumpPosition elements" % what)


def check_trim(doc, children, trim, expect_trim):
    if expect_trim == "present" and not trim:
        fault("no trim section")
    if expect_trim == "absent" and trim:
        fault("a trim section, the programme carries no trim")
    if len(trim) > 1:
        fault("%d trim sections" % len(trim))
    for i, el in trim:
        if i != len(children) - 1:
            fault("the trim section is not the last child of audioFormatExtended")
        for e in el.iter():
            if e.attrib:
                fault("trim section element %s carries attributes" % doc.tag(e))
        names = [doc.tag(c) for c in el]
        if names != ["MasterContentInfo", "TrimModeSetup", "WarpMode"]:
            fault("trim section holds %s" % names)
            continue
        info, setup, warp = list(el)
        if [doc.tag(c) for c in info] != ["render_warp_mode"]:
            fault("MasterContentInfo holds %s" % [doc.tag(c) for c in info])
            continue
        modes = (info[0].text, warp.text)
        if modes[0] != modes[1] or modes[0] not in ("0", "1", "2", "3"):
            fault("warp modes %s, expected one of 0 to 3, twice" % (modes,))
        last = -1
        values = ["type", "centerTrim", "surroundTrim", "heightTrim", "balanceOverhead", "balanceListener"]
        for r in setup:
            fields = [doc.tag(c) for c in r]
            if doc.tag(r) != "records" or fields not in (values[:1], values):
                fault("trim record %s holds %s" % (doc.tag(r), fields))
                continue
            t = r[0].text or ""
            if not re.fullmatch("[0-8]", t) or int(t) <= last:
                fault("trim record type %r after %d" % (t, last))
            else:
                last = int(t)
            for c in list(r)[1:]:
                if not re.fullmatch(r"-?\d+\.\d{6}", c.text or ""):
                    fault("trim record %s %s %r is not a decimal of six places" % (t, doc.tag(c), c.text))
                elif doc.tag(c).startswith("balance"):
                    number(c.text, "trim record %s %s" % (t, doc.tag(c)), -1.0, 1.0)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("master")
    p.add_argument("--trim", choices=["present", "absent", "any"], default="any")
    args = p.parse_args()
    info = read_file(args.master)
    rows = read_chna(info["chna"], info["channels"])
    doc, blocks = check_document(info["axml"], info, rows, args.trim)
    for text in problems:
        print(text)
    print("checked version %d: %d track UIDs, %d chna rows, %d channel formats, %d blocks, %d samples; %d problems"
          % (doc.version, len(doc.by_id["audioTrackUID"]), len(rows), len(doc.by_id["audioChannelFormat"]), blocks,
             info["samples"], len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
