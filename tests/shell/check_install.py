#!/usr/bin/python3
"""Checks the desktop integration that `cmake --install` puts in place.

Usage: check_install.py BUILD_DIR

Installs into a temporary prefix and checks that the program, its desktop
entry and its icon arrive, and that they refer to each other: the entry's
Exec names the installed program, its Icon names the installed icon, and the
icon is a well-formed SVG with a PNG of the right size for each small size
(pngcheck checks them when it is installed).
"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


PNG_SIZES = (16, 24, 32, 48)


def png_size(path):
    """(width, height) from a PNG's header, or None when it is not a PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def png_problems(hicolor, name):
    problems = []
    for size in PNG_SIZES:
        png = os.path.join(hicolor, "%dx%d" % (size, size), "apps", name + ".png")
        if not os.path.exists(png):
            problems.append("no %dx%d icon" % (size, size))
            continue
        if png_size(png) != (size, size):
            problems.append("the %dx%d icon is %s" % (size, size, png_size(png)))
        if shutil.which("pngcheck"):
            out = subprocess.run(["pngcheck", "-q", png], capture_output=True, text=True)
            if out.returncode != 0:
                problems.append("pngcheck: " + out.stdout.strip())
    return problems


def main():
    build = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="qkshell-install-") as prefix:
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       stdout=subprocess.DEVNULL)
        program = os.path.join(prefix, "bin", "quokka-pack")
        entry_path = os.path.join(prefix, "share", "applications", "quokka-pack.desktop")
        hicolor = os.path.join(prefix, "share", "icons", "hicolor")
        icons = os.path.join(hicolor, "scalable", "apps")
        problems = []
        if not os.access(program, os.X_OK):
            problems.append("program not installed as an executable")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str  # keys are case-sensitive
        if not entry.read(entry_path):
            problems.append("no desktop entry")
        else:
            d = entry["Desktop Entry"]
            if d.get("Type") != "Application":
                problems.append("desktop entry is not an application")
            if d.get("Exec", "").split()[0:1] != ["quokka-pack"]:
                problems.append("Exec does not start quokka-pack: %r" % d.get("Exec"))
            icon = os.path.join(icons, d.get("Icon", "") + ".svg")
            if not os.path.exists(icon):
                problems.append("Icon %r is not installed" % d.get("Icon"))
            else:
                root = ET.parse(icon).getroot()
                if not root.tag.endswith("svg"):
                    problems.append("icon is not an SVG document")
            problems += png_problems(hicolor, d.get("Icon", ""))
        if problems:
            print("FAIL: " + "; ".join(problems))
            return 1
    print("PASS install")
    return 0


if __name__ == "__main__":
    sys.exit(main())
