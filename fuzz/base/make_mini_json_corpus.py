#!/usr/bin/python3
"""Writes the seed documents of the mini_json fuzzer into
fuzz/corpus/mini_json/ (run from anywhere)."""
import os

SEEDS = {
    # A duplicate key.
    "bad": b'{"a":1,"a":2}',
    # Leading blanks, extra commas, text after the closing brace.
    "commas": b'  {,,"a":1,,, "b":"x",}trailing',
    # Every escape, a surrogate pair and a key with a u escape.
    "escapes": b'{"s": "\\"\\/\\\\\\b\\f\\n\\r\\t\\u0000\\ud83d\\ude00", "k\\u0065y": 3.0}',
    # A plain pretty-printed object with numbers and literals.
    "flat": b'{\n  "name": "caf\\u00e9 \\u20ac",\n  "rate": 48000,\n  "gain": -0.00125,\n'
            b'  "on": true,\n  "none": null\n}',
    # Nested values with brackets inside strings, and a huge number.
    "nested": b'{"arr": [1, "]", [2], {"x": "["}], "obj": {"a": [ , "b": "}"}, "n": 1e300}',
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "corpus", "mini_json")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
