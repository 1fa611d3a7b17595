#!/usr/bin/env python3
"""Masks what differs between two runs of the same binary in a recording.

  mask.py text [--decode] [--literal FROM=TO]... [--number N=NAME]... FILE...
      in place: with --decode the GB2312 bytes become UTF-8 first (a byte
      that is no character stays visible as \\xNN); each FROM becomes TO,
      each number N not part of a longer number <NAME>, dates <date>, times
      of day <time>, GetTempFileName's "~cpXXXX.tmp" names ~cp<n>.tmp
  mask.py traces < MONITOR_LINES
      the debug monitor's "pid:bytes" lines grouped by process, processes
      numbered in the order of their first trace (pids differ per run; the
      traces of two processes may interleave in either order)
"""
import re
import sys

PATTERNS = [
    (re.compile(rb"(?<![0-9])[0-9]{4}-[0-9]{2}-[0-9]{2}(?![0-9])"), b"<date>"),
    (re.compile(rb"(?<![0-9])[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,3})?(?![0-9])"), b"<time>"),
    (re.compile(rb"~cp[0-9A-Fa-f]{1,4}\.tmp", re.IGNORECASE), b"~cp<n>.tmp"),
]


def mask_text(args):
    literals, numbers, files = [], [], []
    decode = False
    while args:
        a = args.pop(0)
        if a == "--decode":
            decode = True
        elif a in ("--literal", "--number"):
            key, _, value = args.pop(0).partition("=")
            if a == "--literal":
                literals.append((key.encode(), value.encode()))
            else:
                numbers.append((re.compile(rb"(?<![0-9])" + key.encode() + rb"(?![0-9])"), b"<" + value.encode() + b">"))
        else:
            files.append(a)
    # Longer literals first: a path and its parent both named.
    literals.sort(key=lambda kv: -len(kv[0]))
    for name in files:
        with open(name, "rb") as f:
            data = f.read()
        if decode:
            data = data.decode("gb18030", errors="backslashreplace").encode()
        for old, new in literals:
            data = data.replace(old, new)
        for pattern, new in numbers + PATTERNS:
            data = pattern.sub(new, data)
        with open(name, "wb") as f:
            f.write(data)


def group_traces():
    order, lines = [], {}
    last = None
    data = sys.stdin.buffer.read()
    if data.endswith(b"\n"):
        data = data[:-1]
    for line in data.split(b"\n") if data else []:
        m = re.match(rb"([0-9]+):", line)
        if m:
            last = m.group(1)
            line = line[m.end():]
            if last not in lines:
                order.append(last)
                lines[last] = []
        elif last is None:
            continue
        lines[last].append(line)
    out = sys.stdout.buffer
    for i, pid in enumerate(order, 1):
        out.write(b"--- process %d\n" % i)
        for line in lines[pid]:
            out.write(line + b"\n")


def main(argv):
    if len(argv) >= 2 and argv[1] == "text":
        mask_text(argv[2:])
    elif argv[1:] == ["traces"]:
        group_traces()
    else:
        sys.stderr.write(__doc__)
        return 64
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
