#!/usr/bin/env python3
"""Counts the file operations of silent updates on the files of their program
directory, per downloaded and per applied file.

  farlink_fileops.py server|strace --dir DIR --first PATH --label TEXT
                     PROGRAM_A TRACE_A FILES_A PROGRAM_B TRACE_B FILES_B

Two runs of the same update with FILES_A and FILES_B new files (the list's
entries all under DIR\\): what they differ by, over FILES_A - FILES_B, is
the cost of one file, with everything a run does once (start-up, the list,
the end) cancelled out.

  server  a wineserver's protocol trace (wineserver -d1): the requests of the
          process that opened most files of the program directory that name
          one of its files (create_file, set_fd_name_info, ...) or a handle
          it opened on one.
  strace  strace -f -y: every system call whose path, or the file of whose
          descriptor, is in the program directory (a path under Wine's
          dosdevices/z: counts as the path it names).

Each run is cut in phases where it first touches a queue file: "choice"
from the first operation under PROGRAM/Update/DIR or PROGRAM/DIR (the staged
and installed copies looked at), "download" from the first on the partial
copy of --first (the queue's first entry, as the list names it), "apply" from
the next under PROGRAM/DIR (the backup and copy passes); what comes before
is "start". Prints one line per phase: operations per file, then per kind.
"""
import argparse
import collections
import hashlib
import re
import sys

PHASES = ("start", "choice", "download", "apply")
DOSDEVICE = re.compile(r"^.*/dosdevices/z:(?=/)")


def real(path):
    return DOSDEVICE.sub("", path)


class Phases:
    """Operations counted per phase, the phase moving on as paths show."""

    def __init__(self, program, subdir, first):
        program = program.rstrip("/")
        self.program = program + "/"
        self.queue = ("%s/Update/%s" % (program, subdir), "%s/%s" % (program, subdir))
        self.installed = self.queue[1]
        self.first_part = "%s/Temp/%s.part" % (program, hashlib.md5(first.encode()).hexdigest().upper())
        self.phase = 0
        self.counts = [collections.Counter() for _ in PHASES]

    def inside(self, path):
        return real(path).startswith(self.program)

    @staticmethod
    def under(path, top):
        return path == top or path.startswith(top + "/")

    def seen(self, path):
        path = real(path).rstrip("/")
        if self.phase == 0 and any(self.under(path, q) for q in self.queue):
            self.phase = 1
        if self.phase <= 1 and path.startswith(self.first_part):
            self.phase = 2
        if self.phase == 2 and self.under(path, self.installed):
            self.phase = 3

    def count(self, name, paths):
        for p in paths:
            self.seen(p)
        self.counts[self.phase][name] += 1


# --- wineserver -d1 -------------------------------------------------------------

LINE = re.compile(r"^([0-9a-f]{4,8}): (\w+)\((.*)$")
FIELD = re.compile(r"\b(\w+)=([0-9a-f]{4,8})\b")
FILENAME = re.compile(r'\bfilename="((?:[^"\\]|\\.)*)"')


def server_ops(trace):
    """(process, request, [paths], reply fields) per request, in order; the
    reply's fields once it comes."""
    thread_process = {}
    child_handles = collections.defaultdict(dict)  # process -> handle -> child process
    last = {}  # thread -> (request, args)
    ops = []
    with open(trace, errors="replace") as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            tid, name, rest = m.groups()
            process = thread_process.get(tid)
            if rest.startswith(") = "):  # a reply
                req = last.pop(tid, None)
                fields = dict(FIELD.findall(rest))
                if name == "init_first_thread" and "pid" in fields:
                    thread_process[fields.get("tid", tid)] = fields["pid"]
                elif name == "new_process" and process and "pid" in fields and "handle" in fields:
                    child_handles[process][fields["handle"]] = fields["pid"]
                elif name == "new_thread" and req and "tid" in fields:
                    target = dict(FIELD.findall(req[1])).get("process")
                    owner = process if target in (None, "ffffffff") else child_handles[process].get(target)
                    if owner:
                        thread_process[fields["tid"]] = owner
                if req and req[2] is not None:
                    req[2]["reply"] = fields
                continue
            op = {"process": process, "name": name, "args": rest,
                  "paths": [real(p) for p in FILENAME.findall(rest)]}
            ops.append(op)
            last[tid] = (name, rest, op)
    return ops


def count_server(trace, phases):
    ops = server_ops(trace)
    # The updater: the process that opened most files of the program.
    opened = collections.Counter(op["process"] for op in ops
                                 if op["name"] == "create_file" and any(phases.inside(p) for p in op["paths"]))
    if not opened:
        sys.exit("farlink_fileops: no process opened a file of %s in %s" % (phases.program, trace))
    updater = opened.most_common(1)[0][0]
    handles = {}  # handle -> path, of the updater's files in the program directory
    for op in ops:
        if op["process"] != updater:
            continue
        mine = [p for p in op["paths"] if phases.inside(p)]
        fields = FIELD.findall(op["args"])
        for key, value in fields:
            if (key.endswith("handle") or key == "rootdir") and value in handles:
                mine.append(handles[value])
        if op["name"] == "close_handle":
            handles.pop(dict(fields).get("handle"), None)
        if not mine:
            continue
        phases.count(op["name"], mine)
        reply = op.get("reply", {})
        if op["name"] in ("create_file", "open_file_object") and "handle" in reply:
            handles[reply["handle"]] = mine[0]


# --- strace -f -y ------------------------------------------------------------------

CALL = re.compile(r"^(?:\[pid\s+)?\d+\]?\s+(\w+)\((.*)$")
ANNOTATED = re.compile(r"^(-?\d+|AT_FDCWD)<([^>]*)>")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
# Calls whose string arguments are paths (the rest take descriptors, or data).
PATH_CALLS = {"open", "openat", "openat2", "creat", "stat", "lstat", "newfstatat", "fstatat64", "statx", "access",
              "faccessat", "faccessat2", "rename", "renameat", "renameat2", "unlink", "unlinkat", "mkdir", "mkdirat",
              "rmdir", "readlink", "readlinkat", "utimensat", "chmod", "fchmodat", "chown", "fchownat", "truncate",
              "link", "linkat", "symlink", "symlinkat", "getxattr", "lgetxattr", "setxattr", "lsetxattr",
              "listxattr", "llistxattr", "statfs", "execve", "chdir"}


def count_strace(trace, phases):
    with open(trace, errors="replace") as f:
        for line in f:
            m = CALL.match(line)
            if not m or "resumed>" in line:
                continue
            name, args = m.groups()
            paths = []
            first = ANNOTATED.match(args)
            base = None
            if first:
                if first.group(1) == "AT_FDCWD":
                    base = first.group(2)  # only where a relative path starts
                else:
                    paths.append(first.group(2))
                    base = first.group(2)
            if name in PATH_CALLS:
                for p in STRING.findall(args.split(") = ")[0]):
                    if p and not p.startswith("/") and base:
                        p = base + "/" + p
                    if p:
                        paths.append(p)
            mine = [p for p in paths if phases.inside(p)]
            if mine:
                phases.count(name, mine)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("kind", choices=("server", "strace"))
    ap.add_argument("--dir", required=True)
    ap.add_argument("--first", required=True)
    ap.add_argument("--label", required=True)
    ap.add_argument("runs", nargs=6, metavar="PROGRAM TRACE FILES")
    args = ap.parse_args()
    runs = []
    for program, trace, files in (args.runs[0:3], args.runs[3:6]):
        phases = Phases(program, args.dir, args.first)
        (count_server if args.kind == "server" else count_strace)(trace, phases)
        runs.append((phases, int(files)))
    (a, na), (b, nb) = runs
    if na == nb:
        sys.exit("farlink_fileops: the two runs need different numbers of files")
    print("  %s (%d-file run: start %d, choice %d, download %d, apply %d operations):" % (
        args.label, na, *(sum(c.values()) for c in a.counts)))
    for i, phase in ((1, "chosen"), (2, "downloaded"), (3, "applied")):
        names = set(a.counts[i]) | set(b.counts[i])
        per = {n: (a.counts[i][n] - b.counts[i][n]) / (na - nb) for n in names}
        shown = sorted((n for n in per if abs(per[n]) >= 0.005), key=lambda n: (-per[n], n))
        print("    per %s file %.2f: %s" % (phase, sum(per.values()),
                                           ", ".join("%s %.2f" % (n, per[n]) for n in shown) or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
