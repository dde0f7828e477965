#!/usr/bin/python3
"""A branded, sealed and signed package, read back three ways: by torv-pack's
own reader (brand --show), by python3-pefile and wrestool, and by Windows
under Wine (brand_probe: GetFileVersionInfoW, VerQueryValueW,
ExtractIconExW, WinVerifyTrust). Its signature must verify, its seal match,
every byte outside the resources stay the stub's, and the package install.
Runs inside the build tree's Wine prefix (scripts/winenv)."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import zlib

import pefile

BRAND = {
    "product-name": "Widget Pro",
    "company": "Exämple GmbH",
    "description": "Widget Pro Setup",
    "file-version": "2.3.4.5",
    "product-version": "2.3.0.0",
    "copyright": "© 2026 Exämple GmbH",
    "original-filename": "widget-pro-setup.exe",
}
# The version block's keys for the options, as Windows and pefile name them.
KEYS = {
    "product-name": "ProductName",
    "company": "CompanyName",
    "description": "FileDescription",
    "file-version": "FileVersion",
    "product-version": "ProductVersion",
    "copyright": "LegalCopyright",
    "original-filename": "OriginalFilename",
}
# Each size of the icon in a colour of its own (blue, green, red; BGR), so
# that the icon Windows picks shows which image it took. The PNG's is
# magenta: Wine 8 reads PNG icons with red and blue swapped.
# The 128x128 bitmap makes the resources outgrow the stub's, so that the
# relocation table after them has to move.
SIZES = [(16, (255, 0, 0)), (32, (0, 255, 0)), (48, (0, 0, 255)), (128, (0, 255, 255)), (256, (255, 0, 255))]

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def bitmap_image(n, bgr):
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + bytes(bgr + (255,)) * (n * n) + b"\0" * (((n + 31) // 32) * 4 * n)


def png_image(n, bgr):
    rows = b"".join(b"\0" + bytes((bgr[2], bgr[1], bgr[0])) * n for _ in range(n))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def icon_file():
    images = [(n, png_image(n, c) if n == 256 else bitmap_image(n, c)) for n, c in SIZES]
    out, data, offset = struct.pack("<HHH", 0, 1, len(images)), b"", 6 + 16 * len(images)
    for n, image in images:
        out += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return out + data


def run(command, **kw):
    return subprocess.run(command, capture_output=True, text=True, **kw)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def resources(pe):
    """(type, name, language) -> data, for every resource."""
    out = {}
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                key = (t.id if t.name is None else str(t.name), n.id if n.name is None else str(n.name), lang.id)
                out[key] = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
    return out


def main():
    ap = argparse.ArgumentParser()
    for name in ("torv-pack", "stub", "probe", "sign", "keys", "work"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(os.path.join(a.work, "payload"))
    w = lambda name: os.path.join(a.work, name)
    with open(w("maker.ico"), "wb") as f:
        f.write(icon_file())
    with open(w("meta.xml"), "w") as f:
        f.write("<meta>\n  <marker>widget.marker</marker>\n</meta>\n")
    for name, text in (("widget.marker", ""), ("readme.txt", "Widget Pro\n")):
        with open(os.path.join(w("payload"), name), "w") as f:
            f.write(text)
    # Something for the package's own copy to run: a signed plug-in file (any
    # signed program loads as one; it exports nothing the run calls).
    os.makedirs(os.path.join(w("payload"), "plugins"))
    subprocess.run([a.sign, a.probe, os.path.join(w("payload"), "plugins", "widget.torv"), a.keys], check=True)

    options = []
    for name, value in BRAND.items():
        options += ["--" + name, value]
    options += ["--icon", w("maker.ico")]
    signer = "%s {in} {out} %s" % (a.sign, a.keys)
    package = w("widget-pro-setup.exe")
    made = run([a.torv_pack, "pack", "--seal", "--sign-command", signer, "--stub", a.stub, "-o", package] +
               ["--meta", w("meta.xml"), "--nest", "payload.zip=" + w("payload")] + options)
    check(made.returncode == 0, "pack --seal with the branding options: " + made.stderr.strip())
    if made.returncode != 0:
        return 1
    inputs = ["--meta", w("meta.xml"), "--nest", "payload.zip=" + w("payload")]
    # Three steps: seal with the branding, sign, attach.
    sealed = run([a.torv_pack, "seal", "--stub", a.stub, "-o", w("sealed.exe")] + inputs + options)
    check(sealed.returncode == 0, "seal with the branding options: " + sealed.stderr.strip())
    subprocess.run([a.sign, w("sealed.exe"), w("sealed-signed.exe"), a.keys], check=True)
    attached = run([a.torv_pack, "attach", "--stub", w("sealed-signed.exe"), "-o", w("three.exe")] + inputs)
    check(attached.returncode == 0, "attach: " + attached.stderr.strip())
    # Unsealed: brand, sign, pack.
    branded = run([a.torv_pack, "brand", "--stub", a.stub, "-o", w("branded.exe")] + options)
    check(branded.returncode == 0, "brand: " + branded.stderr.strip())
    subprocess.run([a.sign, w("branded.exe"), w("branded-signed.exe"), a.keys], check=True)
    packed = run([a.torv_pack, "pack", "--stub", w("branded-signed.exe"), "-o", w("unsealed.exe")] + inputs)
    check(packed.returncode == 0, "pack onto the branded, signed stub: " + packed.stderr.strip())
    for other, sealed_too in ((w("three.exe"), True), (w("unsealed.exe"), False)):
        result = run([a.torv_pack, "verify", other])
        check(result.returncode == 0 and ("sealed, the seal matches" in result.stdout) == sealed_too,
              "verify %s: %s" % (os.path.basename(other), result.stdout.strip() + result.stderr.strip()))
        one, two = pefile.PE(package), pefile.PE(other)
        check([(s.Name, s.get_data()) for s in one.sections if sealed_too or s.Name.rstrip(b"\0") != b".tvseal"] ==
              [(s.Name, s.get_data()) for s in two.sections if sealed_too or s.Name.rstrip(b"\0") != b".tvseal"],
              "%s carries the same branded image as the one-command package" % os.path.basename(other))

    # 1. The project's own reader.
    shown = run([a.torv_pack, "brand", "--show", package])
    lines = dict(line.split(": ", 1) for line in shown.stdout.splitlines() if ": " in line)
    for name, value in BRAND.items():
        expected = value + " (" + value + ")" if name.endswith("version") else value
        check(lines.get(name) == expected, "brand --show %s: %r" % (name, lines.get(name)))
    check(lines.get("manifest-name") == "Widget.Pro", "brand --show manifest-name: %r" % lines.get("manifest-name"))
    check(lines.get("icon") == "16x16 32-bit, 32x32 32-bit, 48x48 32-bit, 128x128 32-bit, 256x256 32-bit",
          "brand --show icon: %r" % lines.get("icon"))
    verified = run([a.torv_pack, "verify", package])
    check(verified.returncode == 0 and "sealed, the seal matches" in verified.stdout,
          "verify: " + verified.stdout.strip() + verified.stderr.strip())

    # 2. Independent readers: pefile and wrestool.
    pe = pefile.PE(package)
    stub = pefile.PE(a.stub)
    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                strings.update({k.decode(): v.decode("utf-8") for k, v in table.entries.items()})
    for name, key in KEYS.items():
        check(strings.get(key) == BRAND[name], "pefile %s: %r" % (key, strings.get(key)))
    fixed = pe.VS_FIXEDFILEINFO[0]
    check((fixed.FileVersionMS, fixed.FileVersionLS, fixed.ProductVersionMS, fixed.ProductVersionLS) ==
          (0x20003, 0x40005, 0x20003, 0), "pefile fixed file and product version")
    check(pe.verify_checksum(), "pefile: the checksum is valid")
    mine, theirs = resources(pe), resources(stub)
    manifest = mine[(24, 1, 1033)].decode()
    expected = theirs[(24, 1, 1033)].decode()
    expected = expected.replace('name="torv.setup"', 'name="Widget.Pro"', 1)
    head, rest = expected.split("<description>", 1)
    expected = head + "<description>Widget Pro Setup" + rest[rest.index("</description>"):]
    check(manifest == expected, "the manifest changes in its identity's name and description only")
    kept = [k for k in theirs if k[0] not in (3, 14, 16, 24)]
    check(kept and all(mine.get(k) == theirs[k] for k in kept), "every other resource is the stub's: %r" % kept)
    old_sections = {s.Name.rstrip(b"\0"): s for s in stub.sections}
    for s in pe.sections:
        name = s.Name.rstrip(b"\0")
        old = old_sections[name]
        if name in (b".rsrc", b".reloc", b".tvseal"):
            continue
        check(s.VirtualAddress == old.VirtualAddress and s.get_data() == old.get_data(),
              "section %s keeps its address and bytes" % name.decode())
    relocations = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".reloc"][0]
    check(relocations.VirtualAddress > old_sections[b".reloc"].VirtualAddress and
          relocations.VirtualAddress == pe.OPTIONAL_HEADER.DATA_DIRECTORY[5].VirtualAddress and
          relocations.get_data() == old_sections[b".reloc"].get_data(),
          "the relocation table moved after the grown resources, its bytes the same")
    seal = [s for s in pe.sections if s.Name.rstrip(b"\0") == b".tvseal"]
    check(seal and seal[0].get_data()[:8] == b"TORVSEAL" and any(seal[0].get_data()[16:48]),
          "the .tvseal section is there and sealed")
    image_end = max(s.VirtualAddress + s.Misc_VirtualSize for s in pe.sections)
    check(pe.OPTIONAL_HEADER.SizeOfImage == (image_end + 0xFFF) & ~0xFFF, "SizeOfImage covers the last section")
    extracted = subprocess.run(["wrestool", "-x", "-t14", package], capture_output=True)
    ico = icon_file()
    check(extracted.stdout[:len(ico)] == ico and not any(extracted.stdout[len(ico):]),
          "wrestool gives back the maker's .ico")

    # 3. Windows under Wine.
    probe = run(["wine", a.probe, wine_path(package)], encoding="utf-8")
    seen = dict(line.split("=", 1) for line in probe.stdout.splitlines() if "=" in line)
    for name, key in KEYS.items():
        check(seen.get(key) == BRAND[name], "VerQueryValueW %s: %r" % (key, seen.get(key)))
    check(seen.get("fixed") == "2.3.4.5 2.3.0.0", "VerQueryValueW fixed: %r" % seen.get("fixed"))
    check(seen.get("icon_groups") == "1", "ExtractIconExW finds one icon: %r" % seen.get("icon_groups"))
    check(seen.get("large_icon") == "32x32 00ff00", "ExtractIconExW large icon: %r" % seen.get("large_icon"))
    # Wine scales the large image for the small icon; Windows takes the 16.
    check(seen.get("small_icon", "").startswith("16x16 "), "ExtractIconExW small icon: %r" % seen.get("small_icon"))
    for n, (b, g, r) in SIZES:
        expected = "%dx%d %02x%02x%02x" % (n, n, r, g, b)
        check(seen.get("icon_%d" % n) == expected, "PrivateExtractIconsW %d: %r" % (n, seen.get("icon_%d" % n)))
    check(seen.get("signature") == "0x00000000", "WinVerifyTrust: %r" % seen.get("signature"))

    # The package installs: it unpacks, checks the copy's signature, starts
    # it, and the copy finds its marker.
    trace = w("trace.txt")
    installed = run(["wine", package, "-trace=" + wine_path(trace), "-no-progress"])
    text = open(trace, "rb").read().decode("utf-16-le") if os.path.exists(trace) else ""
    check(installed.returncode == 0, "the package runs to exit code 0: %d" % installed.returncode)
    for line in ("Signature evaluated", "Process created. Waiting for finish.", "meta - marker exists..."):
        check(line in text.split("\n"), "trace: " + line)

    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
