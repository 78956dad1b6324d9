"""Small writers of gzip, ZIP and PNG files for the transform tests, with
the knobs the edge cases need (header flags, data descriptors, entry order,
stray bytes, wrong CRCs), and checks that a restored file is valid for the
real tools and equal in content to its original."""

import gzip
import io
import os
import shutil
import struct
import subprocess
import tempfile
import zipfile
import zlib


def raw_deflate(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def flushed_deflate(data, wbits=-15):
    """A stream no zlib setting writes on its own: a full flush halfway."""
    c = zlib.compressobj(6, zlib.DEFLATED, wbits)
    half = len(data) // 2
    return c.compress(data[:half]) + c.flush(zlib.Z_FULL_FLUSH) + c.compress(data[half:]) + \
        c.flush()


# --- gzip -----------------------------------------------------------------------

def gzip_member(content, level=6, name=None, comment=None, extra=None, hcrc=False,
                mtime=1_234_567_890, crc=None, isize=None, body=None):
    """One gzip member; `crc` and `isize` override the trailer's fields,
    `body` the deflate stream."""
    flags = (0x02 if hcrc else 0) | (0x04 if extra is not None else 0) | \
        (0x08 if name is not None else 0) | (0x10 if comment is not None else 0)
    head = b"\x1f\x8b\x08" + bytes([flags]) + struct.pack("<I", mtime) + b"\x02\x03"
    if extra is not None:
        head += struct.pack("<H", len(extra)) + extra
    if name is not None:
        head += name + b"\0"
    if comment is not None:
        head += comment + b"\0"
    if hcrc:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF)
    crc = zlib.crc32(content) if crc is None else crc
    isize = len(content) & 0xFFFFFFFF if isize is None else isize
    body = raw_deflate(content, level) if body is None else body
    return head + body + struct.pack("<II", crc, isize)


# --- ZIP ----------------------------------------------------------------------------

class Entry:
    """One ZIP entry as zip_archive writes it. descriptor: None, "sig" (16
    bytes) or "nosig" (12 bytes); stray: bytes left after the deflate stream
    inside the entry's compressed size; crc: a stored CRC other than the
    real one; flags: extra general-purpose flag bits."""

    def __init__(self, name, data, method=8, level=6, descriptor=None, stray=b"", crc=None,
                 flags=0, comment=b"", usize=None, raw=None):
        self.name, self.data, self.method = name, data, method
        self.level, self.descriptor, self.stray = level, descriptor, stray
        self.crc = zlib.crc32(data) if crc is None else crc
        self.flags = flags | (0x08 if descriptor else 0)
        self.comment = comment
        if raw is None:
            raw = raw_deflate(data, level) if method == 8 else data
        self.stored = raw + stray
        self.usize = len(data) if usize is None else usize


def zip_archive(entries, comment=b"", cd_order=None, prefix=b"", gaps=b"", before_cd=b"",
                before_end=b"", after_end=b""):
    """A ZIP of `entries` laid out in the given order; the central directory
    lists them in `cd_order` (indexes) when given. prefix: bytes before the
    first entry; gaps: bytes after every entry; before_cd / before_end: bytes
    just before the central directory / the end record (the latter not
    counted in the directory size); after_end: bytes after the end record."""
    out = bytearray(prefix)
    offsets = []
    for e in entries:
        offsets.append(len(out))
        sizes = (0, 0, 0) if e.descriptor else (e.crc, len(e.stored), e.usize)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e.flags, e.method, 0, 0x21,
                           *sizes, len(e.name), 0) + e.name + e.stored
        if e.descriptor == "sig":
            out += struct.pack("<IIII", 0x08074B50, e.crc, len(e.stored), e.usize)
        elif e.descriptor == "nosig":
            out += struct.pack("<III", e.crc, len(e.stored), e.usize)
        out += gaps
    out += before_cd
    cd_start = len(out)
    for i in (cd_order if cd_order is not None else range(len(entries))):
        e = entries[i]
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, e.flags, e.method, 0,
                           0x21, e.crc, len(e.stored), e.usize, len(e.name), 0,
                           len(e.comment), 0, 0, 0o100644 << 16, offsets[i])
        out += e.name + e.comment
    cd_size = len(out) - cd_start
    out += before_end
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), cd_size,
                       cd_start, len(comment)) + comment + after_end
    return bytes(out)


# --- PNG ----------------------------------------------------------------------------

def png_chunk(ctype, data):
    return struct.pack(">I", len(data)) + ctype + data + \
        struct.pack(">I", zlib.crc32(ctype + data))


def png_image(width=64, height=48, seed=3, idat_size=8192, before=(), between=(), after=(),
              after_iend=b"", stray=b"", idat=True, end=True, level=6, compress=None):
    """An 8-bit RGB PNG; `before` / `after`: chunks (type, data) around the
    image data, `between`: chunks inserted after the first IDAT; stray:
    bytes appended to the zlib stream inside the last IDAT; compress: the
    function that makes the zlib stream of the rows."""
    rows = bytearray()
    for y in range(height):
        rows.append(y % 5)  # every filter type
        rows += bytes(((x * 7 + y * 13 + seed) * (x ^ y)) & 0xFF for x in range(width * 3))
    stream = (compress or (lambda r: zlib.compress(r, level)))(bytes(rows)) + stray
    out = bytearray(b"\x89PNG\r\n\x1a\n")
    out += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    for t, d in before:
        out += png_chunk(t, d)
    if idat:
        pieces = [stream[i:i + idat_size] for i in range(0, len(stream), idat_size)]
        for n, p in enumerate(pieces):
            out += png_chunk(b"IDAT", p)
            if n == 0:
                for t, d in between:
                    out += png_chunk(t, d)
    for t, d in after:
        out += png_chunk(t, d)
    if end:
        out += png_chunk(b"IEND", b"")
    return bytes(out) + after_iend


def png_chunks(data):
    """[(type, data, crc_ok)] of a PNG file's chunks, in order."""
    pos, found = 8, []
    while pos + 8 <= len(data):
        n = struct.unpack(">I", data[pos:pos + 4])[0]
        t, d = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        crc = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]
        found.append((t, d, crc == zlib.crc32(t + d)))
        pos += n + 12
        if t == b"IEND":
            break
    return found


# --- checks of restored files -----------------------------------------------------------

def tool_ok(*cmd):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return p.returncode == 0, p.stdout.decode("utf-8", "replace")


def gzip_content(path):
    p = subprocess.run(["gzip", "-dc", path], stdout=subprocess.PIPE, check=True)
    return p.stdout


def zip_contents(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return [(i.filename, z.read(i)) for i in z.infolist()]


def unzip_listing(path):
    """Every entry's bytes as Info-ZIP unzip extracts them, by name."""
    out = {}
    path = os.fsdecode(path)
    with zipfile.ZipFile(path) as z:
        names = [i.filename for i in z.infolist() if not i.filename.endswith("/")]
    for n in names:
        p = subprocess.run(["unzip", "-p", path, n], stdout=subprocess.PIPE, check=True)
        out[n] = p.stdout
    return out


def png_pixels(data):
    """Mode, size and pixels as Pillow (python3-pil) decodes them."""
    from PIL import Image
    with Image.open(io.BytesIO(data)) as img:
        img.load()
        return img.mode, img.size, img.tobytes()


def png_scanlines(data):
    """The decoded image data: every IDAT data field, in order, inflated."""
    return zlib.decompress(b"".join(d for t, d, _ in png_chunks(data) if t == b"IDAT"))


def gzip_header_length(data):
    flags, pos = data[3], 10
    if flags & 4:
        pos = 12 + struct.unpack("<H", data[10:12])[0]
    for bit in (8, 16):
        if flags & bit:
            pos = data.index(b"\0", pos) + 1
    return pos + (2 if flags & 2 else 0)


def decoded(name, data):
    """What a file holds once every container the transforms rebuild is
    opened: gzip content, PNG scanlines, ZIP entries (recursively)."""
    if name.endswith(".gz") and data[:3] == b"\x1f\x8b\x08":
        return ("gzip", data[:gzip_header_length(data)], gzip.decompress(data))
    if name.endswith(".png") and data[:8] == b"\x89PNG\r\n\x1a\n":
        return ("png", png_scanlines(data))
    if (name.endswith(".zip") or name.endswith(".jar")) and data[:4] == b"PK\x03\x04":
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            return ("zip", z.comment,
                    sorted((i.filename, decoded(i.filename, z.read(i))) for i in z.infolist()))
    return ("bytes", data)


def have(tool):
    return shutil.which(tool) is not None


def temp_copy(data):
    f = tempfile.NamedTemporaryFile(delete=False)
    f.write(data)
    f.close()
    return f.name
