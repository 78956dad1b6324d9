#!/usr/bin/python3
"""Checks the desktop integration that `cmake --install` puts in place.

Usage: check_install.py BUILD_DIR

Installs into a temporary prefix and checks that the program, its desktop
entry, its icon and its archive type arrive, and that they refer to each
other: the entry's Exec names the installed program and takes files (%F),
its Icon names the installed icon (a well-formed SVG with a PNG of the right
size for each small size, checked by pngcheck when it is installed), its
MimeType is the installed type, and desktop-file-validate finds nothing to
say. With the type compiled by update-mime-database, GIO (what file managers
ask) must name our archives by their first bytes, whatever the file is
called, and by the .zpaq glob before reading them; another ZPAQ program's
archive named .zpaq must not be taken for ours.
"""
import configparser
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MIME_NS = "{http://www.freedesktop.org/standards/shared-mime-info}"

# Run by the system Python, which has GIO: prints the type of each file
# given, guessed from its name and first bytes as file managers do, and the
# type guessed from the name alone.
GUESS = """
import sys
from gi.repository import Gio
for path in sys.argv[1:]:
    data = open(path, "rb").read(4096)
    print(Gio.content_type_guess(path, data)[0], Gio.content_type_guess(path, None)[0])
"""


def check_mime(prefix, mime_type, problems):
    share = os.path.join(prefix, "share")
    subprocess.run(["update-mime-database", os.path.join(share, "mime")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ours = os.path.join(prefix, "made-by-us.bin")
    with open(ours, "wb") as f:
        f.write(b"QKZ1\x01\x00\x00\x00" + bytes(16) + b"zPQ" + bytes(200))
    named = os.path.join(prefix, "unread.zpaq")
    with open(named, "wb") as f:
        f.write(b"QKZ1\x01\x00\x00\x00" + bytes(100))
    # Another ZPAQ program's archive under the shared extension: a locator
    # tag, then a block.
    other = os.path.join(prefix, "other.zpaq")
    with open(other, "wb") as f:
        f.write(b"7kSt\xa0\x31\x83\xd3\x8c\xb2\x28\xb0\xd3zPQ\x01\x01" + bytes(100))
    env = dict(os.environ, XDG_DATA_DIRS=share + ":/usr/share",
               XDG_DATA_HOME=os.path.join(prefix, "no-user-data"))
    out = subprocess.run(["/usr/bin/python3", "-c", GUESS, ours, named, other], env=env,
                         capture_output=True, text=True)
    lines = [line.split() for line in out.stdout.splitlines()]
    if out.returncode != 0 or len(lines) != 3:
        problems.append("GIO could not guess types: " + out.stderr.strip())
        return
    if lines[0][0] != mime_type:
        problems.append("an archive named .bin is %s, not %s" % (lines[0][0], mime_type))
    if lines[1][1] != mime_type:
        problems.append("the .zpaq glob gives %s, not %s" % (lines[1][1], mime_type))
    if lines[1][0] != mime_type:
        problems.append("an archive named .zpaq is %s, not %s" % (lines[1][0], mime_type))
    if lines[2][0] == mime_type:
        problems.append("another ZPAQ program's archive is taken for %s" % mime_type)


PNG_SIZES = (16, 24, 32, 48, 64, 128)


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
            if d.get("Exec", "").split() != ["quokka-pack", "%F"]:
                problems.append("Exec is not 'quokka-pack %%F': %r" % d.get("Exec"))
            validate = subprocess.run(["desktop-file-validate", entry_path],
                                      capture_output=True, text=True)
            if validate.returncode != 0 or validate.stdout.strip():
                problems.append("desktop-file-validate: " + validate.stdout.strip())
            mime_xml = os.path.join(prefix, "share", "mime", "packages", "quokka-pack.xml")
            if not os.path.exists(mime_xml):
                problems.append("no shared-mime-info definition installed")
            else:
                types = [t.get("type") for t in ET.parse(mime_xml).getroot()
                         if t.tag == MIME_NS + "mime-type"]
                # Ours comes first; the other ZPAQ programs' type is declared
                # only so that the shared extension is settled by first bytes.
                if d.get("MimeType", "").rstrip(";").split(";") != types[:1]:
                    problems.append("MimeType %r is not the installed %s" % (d.get("MimeType"), types[0]))
                elif shutil.which("update-mime-database"):
                    check_mime(prefix, types[0], problems)
                else:
                    problems.append("update-mime-database missing: run scripts/setup.sh --test")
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
