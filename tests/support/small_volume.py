#!/usr/bin/env python3
"""Runs a command with the Wine prefix's URL cache on a small tmpfs.

Usage:
    small_volume.py --size SIZE -- COMMAND [ARG...]

Mounts a tmpfs of SIZE (as mount takes it: 48m) over the INetCache folder
of the prefix in $WINEPREFIX (its user is the one running this script), runs
COMMAND with TORV_SMALL_CACHE=1 in its environment, unmounts the tmpfs and
exits with the command's code. The folder lies inside the build tree, so
runs of other trees never share it. Without the mount (not root, no
$WINEPREFIX) the command still runs, without TORV_SMALL_CACHE: the tests
that need the small volume then fail, the others run as usual.
"""

import argparse
import os
import pwd
import subprocess
import sys


def is_mount(path):
    return subprocess.call(["mountpoint", "-q", path]) == 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    env = dict(os.environ)
    env.pop("TORV_SMALL_CACHE", None)
    mounted = None
    prefix = os.environ.get("WINEPREFIX")
    if prefix:
        user = pwd.getpwuid(os.getuid()).pw_name
        cache = os.path.join(prefix, "drive_c", "users", user, "AppData", "Local", "Microsoft", "Windows", "INetCache")
        os.makedirs(cache, exist_ok=True)
        # A mount left by a run that was killed goes first.
        while is_mount(cache):
            if subprocess.call(["umount", cache]) != 0:
                break
        if not is_mount(cache):
            result = subprocess.call(
                ["mount", "-t", "tmpfs", "-o", "size=" + args.size + ",mode=0755", "tmpfs", cache],
                stderr=subprocess.DEVNULL,
            )
            if result == 0:
                mounted = cache
                env["TORV_SMALL_CACHE"] = "1"
            else:
                print("small_volume.py: could not mount a tmpfs on " + cache, file=sys.stderr)
    try:
        code = subprocess.call(command, env=env)
    finally:
        if mounted:
            if subprocess.call(["umount", mounted]) != 0:
                subprocess.call(["umount", "-l", mounted])
    return code


if __name__ == "__main__":
    sys.exit(main())
