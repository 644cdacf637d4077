#!/usr/bin/python3
"""Writes the seed payloads of the oamd_parser fuzzer into
fuzz/corpus/oamd_parser/ (run from anywhere)."""
import os


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.bits.append((value >> i) & 1)
        return self

    def extend(self, other):
        self.bits.extend(other.bits)
        return self

    def size_field(self, value):
        # 4-bit groups with continuation bits: value = (value + 1) * 16 + g.
        groups = [value % 16]
        while value >= 16:
            value = value // 16 - 1
            groups.append(value % 16)
        for i in range(len(groups) - 1, -1, -1):
            self.put(groups[i], 4).put(1 if i else 0, 1)
        return self

    def bytes(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


def element(w, eid, body, alternate=False):
    n = len(body.bits) + (5 if alternate else 1)
    size = (n + 7) // 8
    w.put(eid, 4).size_field(size - 1)
    start = len(w.bits)
    if alternate:
        w.put(0, 4)
    w.put(0, 1).extend(body)
    w.put(0, start + size * 8 - len(w.bits))


def dynamic_block0(w, cx, cy, cz):
    w.put(0, 1).put(2, 2).put(5, 6).put(0, 1).put(20, 5)
    w.put(cx, 6).put(cy, 6).put(1 if cz >= 0 else 0, 1).put(abs(cz), 4)
    w.put(0, 1).put(0, 3).put(1, 1).put(1, 2).put(16, 5).put(0, 1).put(0, 1).put(0, 1)


def objects_body(n, blocks=1):
    b = Bits().put(1, 2).put(2, 2).put(blocks - 1, 3)
    for k in range(blocks):
        b.put(k, 6).put(3, 2).put(1, 1).put(9, 4)
    b.put(1, 1)
    for j in range(n):
        dynamic_block0(b, 10 + j, 20 + j, j % 16 - 8)
        for _ in range(1, blocks):
            b.put(0, 1).put(2, 2).put(1, 2).put(1, 1).put(1, 3).put(7, 3).put(0, 3)
            b.put(0, 1).put(1, 3).put(1, 1).put(0, 2).put(0, 1).put(1, 1).put(0, 1)
    return b


def trim_body(n):
    b = Bits().put(1, 2).put(0, 2).put(2, 2)
    for j in range(9):
        if j % 3 == 0:
            b.put(1, 1)
        elif j % 3 == 1:
            b.put(0, 1).put(1, 1)
        else:
            b.put(0, 1).put(0, 1).put(0b11111, 5).put(1, 4).put(2, 4).put(3, 4).put(1, 1).put(4, 4).put(0, 1).put(5, 4)
    b.put(1, 1).put(0b1010101010101010101, n)
    return b


def extended_body(n):
    b = Bits().put(1, 1)
    for _ in range(n):
        b.put(1, 1).put(0, 2).put(3, 2)
    b.put(1, 1)
    for _ in range(n):
        b.put(1, 1).put(0b101, 3).put(0, 2).put(3, 2)
    return b


def payload(n, blocks=1, trim=False, extended=False, beds=False):
    w = Bits().put(0, 2).put(n - 1, 5)
    if beds:
        w.put(0, 1).put(0x7, 4).put(1, 1).put(1, 1).put(0, 3)
        w.put(1, 1).put(0, 1).put(1, 1).put(0b11, 10)
        w.put(0, 3).put(n - 1, 5)
    else:
        w.put(0, 1).put(0x4, 4).put(n - 1, 5)
    count = 1 + int(trim) + int(extended)
    w.put(0, 1).put(count, 4)
    element(w, 1, objects_body(n, blocks))
    if trim:
        element(w, 2, trim_body(n))
    if extended:
        element(w, 5, extended_body(n))
    return w.bytes()


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "corpus", "oamd_parser")
    os.makedirs(out, exist_ok=True)
    seeds = {
        "dynamic_one": payload(1),
        "dynamic_trim_extended": payload(4, trim=True, extended=True),
        "two_blocks": payload(3, blocks=2),
        "beds_isf": payload(8, beds=True, trim=True),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
