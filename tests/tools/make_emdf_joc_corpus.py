#!/usr/bin/python3
"""Writes the seed corpora of the emdf_select and joc_parse fuzzers.

Usage: make_emdf_joc_corpus.py TREES_TXT FUZZ_CORPUS_DIR
TREES_TXT is the node-pair listing of the JOC Huffman trees.
"""
import os
import sys


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)
        return self

    def vbits(self, value, n):
        groups = [value % (1 << n)]
        while value >= (1 << n):
            value = value // (1 << n) - 1
            groups.append(value % (1 << n))
        for i in range(len(groups) - 1, -1, -1):
            self.put(groups[i], n).put(1 if i else 0, 1)
        return self

    def extend(self, other):
        self.bits.extend(other.bits)
        return self

    def align(self):
        while len(self.bits) % 8:
            self.bits.append(0)
        return self

    def to_bytes(self):
        b = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def read_trees(path):
    trees, cur = {}, None
    for line in open(path, encoding="ascii"):
        f = line.split()
        if not f or f[0].startswith("#"):
            continue
        if f[0] == "table":
            cur = trees.setdefault(f[1], [])
        else:
            cur.append((int(f[0]), int(f[1])))
    codes = {}
    for name, nodes in trees.items():
        table, stack = {}, [(0, "")]
        while stack:
            node, prefix = stack.pop()
            for bit in (0, 1):
                e = nodes[node][bit]
                if e < 0:
                    table[~e] = prefix + str(bit)
                else:
                    stack.append((e, prefix + str(bit)))
        codes[name] = table
    return codes


def huff(w, codes, name, sym):
    for c in codes[name][sym]:
        w.put(int(c), 1)


def joc_payload(codes, dmx, objects, nob=None, ext=0):
    """objects: list of dicts(present, bands_idx, sparse, fine, dpoints, syms)."""
    bands = [1, 3, 5, 7, 9, 12, 15, 23]
    chans = 5 if dmx in (0, 3) else 7
    w = Bits()
    w.put(dmx, 3).put(len(objects) - 1 if nob is None else nob, 6).put(ext, 3).put(4, 3).put(3, 5).put(77, 10)
    for o in objects:
        w.put(o.get("present", 1), 1)
        if not o.get("present", 1):
            continue
        w.put(o["bands_idx"], 3).put(o["sparse"], 1).put(o["fine"], 1).put(0, 1).put(o["dpoints"] - 1, 1)
    for k, o in enumerate(objects):
        if not o.get("present", 1):
            continue
        nb = bands[o["bands_idx"]]
        q = "fine" if o["fine"] else "coarse"
        m = 192 if o["fine"] else 96
        for d in range(o["dpoints"]):
            if o["sparse"]:
                w.put((k + d) % chans, 3)
                pos = "joc_huff_code_%dch_pos_index_sparse" % chans
                for b in range(1, nb):
                    huff(w, codes, pos, (b + k) % chans)
                for b in range(nb):
                    huff(w, codes, "joc_huff_code_%s_coeff_sparse" % q, (b * 7 + k) % m)
            else:
                for c in range(chans):
                    for b in range(nb):
                        huff(w, codes, "joc_huff_code_%s_generic" % q, (c * 5 + b + k) % m)
    return w.align().to_bytes()


def container(payloads):
    """payloads: list of (id, bytes, group or None)."""
    body = Bits().put(0, 2).put(0, 3)
    for pid, data, group in payloads:
        body.put(pid, 5)
        body.put(0, 1).put(0, 1)  # smploffste, duratione
        if group is None:
            body.put(0, 1)
        else:
            body.put(1, 1).vbits(group, 2)
        body.put(0, 1).put(0, 1).put(0, 1)  # codecdatae, discard_unknown, frame_aligned
        body.vbits(len(data), 8)
        for byte in data:
            body.put(byte, 8)
    body.put(0, 5).align()
    w = Bits().put(0x5838, 16).put(len(body.bits) // 8, 16)
    return w.extend(body)


def eac3_frame(frame_bytes, placed):
    """placed: list of (bit offset, Bits) written over a zero frame."""
    w = Bits()
    w.put(0x0B77, 16).put(0, 2).put(0, 3).put(frame_bytes // 2 - 1, 11)
    w.put(0, 2).put(3, 2).put(7, 3).put(1, 1).put(16, 5).put(27, 5).put(0, 1)
    bits = w.bits + [0] * (frame_bytes * 8 - len(w.bits))
    for at, b in placed:
        bits[at:at + len(b.bits)] = b.bits
    out = Bits()
    out.bits = bits[:frame_bytes * 8]
    return out.to_bytes()


def main():
    codes = read_trees(sys.argv[1])
    root = sys.argv[2]
    gen = {"bands_idx": 3, "sparse": 0, "fine": 0, "dpoints": 1}
    fine2 = {"bands_idx": 7, "sparse": 0, "fine": 1, "dpoints": 2}
    sparse = {"bands_idx": 5, "sparse": 1, "fine": 0, "dpoints": 1}
    sparse_fine = {"bands_idx": 4, "sparse": 1, "fine": 1, "dpoints": 2}
    payloads = {
        "generic_coarse": joc_payload(codes, 0, [gen, {"present": 0}, gen]),
        "generic_fine_7ch": joc_payload(codes, 1, [fine2, gen]),
        "sparse_5ch": joc_payload(codes, 3, [sparse, sparse_fine]),
        "sparse_7ch": joc_payload(codes, 4, [sparse_fine, sparse, gen]),
        "capped_16_objects": joc_payload(codes, 0, [gen] * 15, nob=15),
    }
    payloads["truncated"] = payloads["generic_fine_7ch"][:9]
    os.makedirs(os.path.join(root, "joc_parse"), exist_ok=True)
    for name, data in payloads.items():
        with open(os.path.join(root, "joc_parse", name), "wb") as f:
            f.write(data)

    oamd = bytes([0x40, 0x12, 0x34, 0x56])
    one = container([(11, oamd, None), (14, payloads["generic_coarse"], None)])
    grouped = container([(11, oamd, 2), (14, payloads["sparse_7ch"], 2)])
    other = container([(11, oamd, 1), (14, payloads["sparse_5ch"], 3)])
    stray = Bits().put(0x5838, 16).put(0x0100, 16)
    inner = container([(11, oamd, None), (14, payloads["sparse_5ch"], None)]).to_bytes()
    nested = container([(11, oamd, None), (14, b"\x00" * 3 + inner, None)])
    frames = {
        "one_container": eac3_frame(512, [(8 * 40 + 3, one)]),
        "two_top_level": eac3_frame(1024, [(200, other), (8 * 400 + 5, grouped)]),
        "stray_then_container": eac3_frame(512, [(77, stray), (8 * 100, one)]),
        "nested": eac3_frame(512, [(8 * 20 + 1, nested)]),
    }
    os.makedirs(os.path.join(root, "emdf_select"), exist_ok=True)
    for name, data in frames.items():
        with open(os.path.join(root, "emdf_select", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
