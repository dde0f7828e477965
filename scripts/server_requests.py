#!/usr/bin/env python3
"""Counts the requests that Windows processes made to Wine's server.

Reads the trace of a server started with `wineserver -f -d1` and counts, by
request name, the requests made by the threads of every process whose image
path matches PATTERN (a regular expression, case ignored). With a second
trace (BASELINE, the same programs doing the same job for fewer files) and
FILES (how many files more the first did), prints the difference per file.

  server_requests.py TRACE PATTERN
  server_requests.py TRACE PATTERN BASELINE FILES

How the bench uses it (scripts/bench --requests): the server is started in
the foreground with -d1, Wine's own services are started once, the program
runs, the server is stopped, and this reads what it wrote.
"""
import collections
import re
import sys

LINE = re.compile(r"^([0-9a-f]{4,8}): (\w+)\((.*)$")


def count(trace, pattern):
    """Requests by name, and by process image, of the matching processes."""
    wanted = re.compile(pattern, re.I)
    thread_process = {}  # thread id -> process id
    process_image = {}  # process id -> image path
    starting = {}  # thread id -> image path of the process it is creating
    names = collections.Counter()
    images = collections.Counter()
    with open(trace, errors="replace") as lines:
        for line in lines:
            m = LINE.match(line)
            if not m:
                continue
            thread, name, rest = m.groups()
            if rest.startswith(") = "):
                # A reply: who is who.
                found = re.search(r"\btid=([0-9a-f]+)", rest)
                if name == "init_first_thread":
                    process = re.search(r"\bpid=([0-9a-f]+)", rest)
                    if process:
                        thread_process[thread] = process.group(1)
                elif name == "new_thread" and found and thread in thread_process:
                    thread_process[found.group(1)] = thread_process[thread]
                elif name == "new_process" and thread in starting:
                    process = re.search(r"\bpid=([0-9a-f]+)", rest)
                    if process:
                        process_image[process.group(1)] = starting.pop(thread)
                continue
            if name == "new_process":
                image = re.search(r'imagepath=L"([^"]*)"', rest)
                starting[thread] = image.group(1) if image else "?"
            process = thread_process.get(thread, "")
            if process and process not in process_image and name == "create_file":
                # A process started from Unix (`wine x.exe`) has no
                # new_process; its first opened executable is its image.
                image = re.search(r'name=L"([^"]*\.exe)"', rest, re.I)
                if image:
                    process_image[process] = image.group(1)
            image = process_image.get(process, "")
            if image and wanted.search(image):
                names[name] += 1
                images[image] += 1
    return names, images


def main():
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    names, images = count(sys.argv[1], sys.argv[2])
    total = sum(names.values())
    if len(sys.argv) == 3:
        print("%d requests" % total)
        for image, n in images.most_common():
            print("  %-60s %7d" % (image.replace("\\\\", "\\"), n))
        for name, n in names.most_common():
            print("  %-28s %7d" % (name, n))
        return
    base, _ = count(sys.argv[3], sys.argv[2])
    files = int(sys.argv[4])
    extra = total - sum(base.values())
    print("%d requests, %d for %d files more than the baseline: %.2f per file" % (total, extra, files, extra / files))
    rows = {k: names.get(k, 0) - base.get(k, 0) for k in set(names) | set(base)}
    for name, n in sorted(rows.items(), key=lambda kv: -kv[1]):
        if abs(n) * 100 >= files:  # at least 0.01 per file
            print("  %-28s %7d  %5.2f per file" % (name, n, n / files))


if __name__ == "__main__":
    main()
