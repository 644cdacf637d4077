"""Writes the seed corpus of the mpegts_scan fuzzer (run from the repository
top folder with /usr/bin/python3): short files written by ffmpeg, an AC-3
track and an AC-3 track its tables list without a packet, as MPEG-TS and
M2TS, and variants of the MPEG-TS: 204-byte packets, cut inside its last
packet, garbage between packets, a packet marked as damaged.  Each seed
starts with the fuzzer's four steering bytes: where the input is cut in
two (and the size of its pieces), and a PID asked beside the fixed few."""
import os
import struct
import subprocess
import tempfile

OUT = "fuzz/corpus/mpegts_scan"


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def made(folder, name, tone):
    path = os.path.join(folder, name)
    ffmpeg("-f", "lavfi", "-i", "sine=duration=0.1:sample_rate=48000", "-t", "0", "-i", tone, "-map", "0:a",
           "-map", "1:a", "-c:a:0", "ac3", "-ac", "1", "-b:a", "64k", "-c:a:1", "copy", path)
    with open(path, "rb") as f:
        return f.read()


def packets(ts, size=188):
    return [ts[at:at + size] for at in range(0, len(ts) - size + 1, size)]


def seed(name, data, cut, pid):
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(struct.pack("<HH", cut, pid) + data)


def main():
    with tempfile.TemporaryDirectory() as folder:
        tone = os.path.join(folder, "tone.ac3")
        ffmpeg("-f", "lavfi", "-i", "sine=duration=0.1:sample_rate=48000", "-c:a", "ac3", tone)
        ts = made(folder, "two.ts", tone)
        m2ts = made(folder, "two.m2ts", tone)
    seed("ts", ts, 1000, 0x101)
    seed("m2ts", m2ts, 3000, 0x1101)
    seed("check_bytes", b"".join(p + bytes(range(16)) for p in packets(ts)), 700, 0x101)
    seed("cut", ts[:-100], 188 * 3 + 1, 0x101)
    half = len(ts) // 188 // 2 * 188
    seed("garbage", ts[:half] + bytes((i * 37 + 11) & 0xFF for i in range(300)) + ts[half:], 5, 0x1FFF)
    damaged = bytearray(ts)
    damaged[half + 1] |= 0x80
    seed("damaged", bytes(damaged), 0, 0x100)


if __name__ == "__main__":
    main()
