#!/usr/bin/python3
"""Writes the seed command lines of the cli_options fuzzer into
fuzz/corpus/cli_options/ (run from anywhere).  A NUL byte separates the
arguments; the program name is added by the fuzzer."""
import os

SEEDS = {
    "early": ["--version", "--help"],
    "layout": ["in.ec3", "-o", "out.wav", "--speaker-layout", "5.1.4", "--progress-every", "4294967296"],
    "numbers": ["in.m4a", "--duration", "nan", "--gain-db", "1e400", "--output=x"],
    # Inputs every Debian system has, so that the record is validated.
    "accepted": ["/etc/passwd", "--dry-run", "--duration", "2.5", "--native-threads", "16"],
    "speaker": ["/etc/passwd", "--speaker-layout", "7.1.4", "--speaker-format", "int24", "--speaker-output",
                "/dev/null", "--report-json", "/etc/passwd"],
    "binaural": ["/etc/passwd", "--binaural", "--compiled-hrtf-cache", "/etc/hostname", "--kernels", "/dev/null"],
    "model": ["/etc/passwd", "--binaural", "--personalized-headphone", "/etc/hostname", "--rosella-filterbank", "2"],
    "bed": ["/dev/null", "--bed", "/etc/passwd", "--ffmpeg", "/nonexistent/ffmpeg", "--keep-raw", "-o", "/etc"],
    "metadata": ["/etc/passwd", "--metadata-only", "--metadata-json", "/proc/x.json", "--work-dir", "/etc/hostname"],
    "missing": ["--personalized-headphone", "/etc/pass\x1bwd"],
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "corpus", "cli_options")
    os.makedirs(out, exist_ok=True)
    for name, args in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(b"\0".join(a.encode() for a in args))


if __name__ == "__main__":
    main()
