#!/usr/bin/env python3
"""Makes the ZIP test archives with tools we did not write: Info-ZIP zip,
Python's zipfile and the zstd tool. Usage: make_fixtures.py OUTPUT_DIR"""
import io
import os
import random
import shutil
import subprocess
import sys
import zipfile

out = os.path.abspath(sys.argv[1])
tree = os.path.join(out, "tree")
shutil.rmtree(out, ignore_errors=True)
os.makedirs(tree)

rng = random.Random(5)
text = "".join("line %d of the readme, compressible\n" % i for i in range(1500)).encode()
files = {
    "Alpha.txt": b"Alpha\n",
    "beta.txt": b"beta\n",
    "empty.txt": b"",
    "docs/readme.txt": text,
    # More than two work buffers of incompressible and compressible data.
    "docs/deep/mixed.bin": bytes(rng.getrandbits(8) for _ in range(90000)) + text,
}
for name, data in files.items():
    path = os.path.join(tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def info_zip(name, *options):
    subprocess.run(["zip", "-q", "-r", "-X", *options, os.path.join(out, name), "."], cwd=tree, check=True)


info_zip("zip_deflated.zip")
info_zip("zip_stored.zip", "-0")
info_zip("zip_no_directories.zip", "-D")
info_zip("zip_descriptors.zip", "-fd")
info_zip("zip_zip64.zip", "-fz")


def python_zip(name, compression, force_zip64=False, names=None, stream=False):
    target = io.BytesIO()

    class unseekable:  # makes zipfile write data descriptors
        def write(self, b):
            return target.write(b)

        def flush(self):
            pass

    with zipfile.ZipFile(unseekable() if stream else target, "w", compression) as z:
        for stored, data in (names or files).items():
            info = zipfile.ZipInfo(stored, (2026, 1, 2, 3, 4, 6))
            info.compress_type = compression
            with z.open(info, "w", force_zip64=force_zip64) as f:
                f.write(data)
    with open(os.path.join(out, name), "wb") as f:
        f.write(target.getvalue())


python_zip("py_stored.zip", zipfile.ZIP_STORED)
python_zip("py_deflated.zip", zipfile.ZIP_DEFLATED)
python_zip("py_streamed.zip", zipfile.ZIP_DEFLATED, stream=True)
# ZIP64 entry records, and a ZIP64 end record: the count limit is lowered so
# that zipfile writes it for a small archive.
zipfile.ZIP_FILECOUNT_LIMIT = 1
python_zip("py_zip64.zip", zipfile.ZIP_DEFLATED, force_zip64=True)
zipfile.ZIP_FILECOUNT_LIMIT = 0xFFFF
python_zip("py_utf8.zip", zipfile.ZIP_DEFLATED,
           names={"Grüße/naïve.txt": "Grüße\n".encode(), "日本語.txt": b"nihongo\n"})


# Zstandard frames made by the zstd tool, for entries of method 93.
def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", *options], input=data, stdout=subprocess.PIPE, check=True).stdout


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


mixed = files["docs/deep/mixed.bin"]
write("zstd_readme.zst", zstd(text, "-19"))
# Two frames one after the other: an entry may hold several.
write("zstd_mixed_two_frames.zst", zstd(mixed[:50000], "-3") + zstd(mixed[50000:], "-3"))
write("zstd_empty.zst", zstd(b""))
# A window of 9 MiB (the content size of a one-segment frame): more than the reader allows.
write("zstd_wide_window.zst", zstd(bytes(9 << 20), "--long=24"))


# An archive of the tree's files in zstd entries, its records written here
# as the format describes them (version needed 63, method 93).
def zstd_zip(name):
    import struct, zlib
    body, directory = b"", b""
    for stored, data in files.items():
        packed = zstd(data, "-19")
        crc = zlib.crc32(data)
        fields = struct.pack("<HHHHHIIIHH", 63, 0, 93, 0x6000, 0x5C22, crc, len(packed), len(data),
                             len(stored), 0)
        directory += b"PK\1\2" + struct.pack("<H", 63) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(body))
        directory += stored.encode()
        body += b"PK\3\4" + fields + stored.encode() + packed
    end = b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, len(files), len(files), len(directory), len(body), 0)
    write(name, body + directory + end)


zstd_zip("zstd_tool.zip")
# 5 MiB, more than the workers take ahead: streamed in its turn, through a
# window of 8 MiB (the zstd tool's for -19 from a pipe, no content size).
write("zstd_large.zst", zstd(b"".join(b"large line %d\n" % (i % 977) for i in range(400000))[: 5 << 20], "-19"))
