// The transforms on plain memory: the deflate routines, the record head and
// metadata cursor, the forward limits, and inverses fed damaged or hostile
// metadata. End-to-end behaviour with real tools is in
// tests/pipeline/test_transforms.py.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <zlib.h>

#include "engine/bytes.h"
#include "engine/posix.h"
#include "temp_dir.h"
#include "transforms/deflate.h"
#include "transforms/dispatch.h"
#include "transforms/formats.h"
#include "transforms/record.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes text(size_t n, unsigned seed) {
  Bytes out;
  static const char* words[] = {"quokka ", "island ", "marsupial ", "rottnest ", "smile ",
                                "leaf ", "night "};
  while (out.size() < n) {
    seed = seed * 1103515245 + 12345;
    const char* w = words[(seed >> 16) % 7];
    out.insert(out.end(), w, w + std::strlen(w));
  }
  out.resize(n);
  return out;
}

Bytes deflate_with(const Bytes& in, int window_bits, int level, int flush = Z_FINISH) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()) + 16);
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, flush);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void put32(Bytes& b, uint32_t v) { qk::append_le(b, v, 4); }
void put16(Bytes& b, uint16_t v) { qk::append_le(b, v, 2); }

Bytes gzip_of(const Bytes& content, int level = 6) {
  Bytes g = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 2, 3};
  Bytes body = deflate_with(content, -15, level);
  g.insert(g.end(), body.begin(), body.end());
  put32(g, uint32_t(crc32(0, content.data(), uInt(content.size()))));
  put32(g, uint32_t(content.size()));
  return g;
}

// What zlib reads from a gzip file; empty on any error.
Bytes gunzip(const Bytes& g) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return {};
  Bytes out, piece(1u << 16);
  zs.next_in = const_cast<Bytef*>(g.data());
  zs.avail_in = uInt(g.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = piece.data();
    zs.avail_out = uInt(piece.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), piece.data(), piece.data() + (piece.size() - zs.avail_out));
  }
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : Bytes();
}

// A gzip file of `mib` MiB of zeros, built without compressing them all: a
// flushed stream of one MiB repeats, since its matches only reach back to
// zeros. `declared_mib`, when given, replaces the size its trailer states.
Bytes zeros_gzip(int mib, int declared_mib = -1) {
  const Bytes mib_zeros(1u << 20, 0);
  const Bytes piece = deflate_with(mib_zeros, -15, 9, Z_SYNC_FLUSH);
  Bytes g = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 2, 3};
  uLong crc = 0;
  for (int i = 0; i < mib; ++i) {
    g.insert(g.end(), piece.begin(), piece.end());
    crc = crc32(crc, mib_zeros.data(), uInt(mib_zeros.size()));
  }
  g.push_back(0x03);  // a final, empty fixed-Huffman block
  g.push_back(0x00);
  put32(g, uint32_t(crc));
  put32(g, uint32_t(uint64_t(declared_mib < 0 ? mib : declared_mib) << 20));
  return g;
}

// An 8-bit greyscale image of `height` rows of `width` samples, each row
// led by its filter byte in `rows`.
Bytes png_of(const Bytes& rows, uint32_t width = 16, uint32_t height = 16,
             const Bytes* stream = nullptr) {
  Bytes p = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  auto chunk = [&](const char* type, const Bytes& data) {
    unsigned char len[4];
    qk::put_be(len, data.size(), 4);
    p.insert(p.end(), len, len + 4);
    size_t start = p.size();
    p.insert(p.end(), type, type + 4);
    p.insert(p.end(), data.begin(), data.end());
    unsigned char crc[4];
    qk::put_be(crc, crc32(0, p.data() + start, uInt(p.size() - start)), 4);
    p.insert(p.end(), crc, crc + 4);
  };
  Bytes ihdr(13, 0);
  qk::put_be(ihdr.data(), width, 4);
  qk::put_be(ihdr.data() + 4, height, 4);
  ihdr[8] = 8;
  chunk("IHDR", ihdr);
  chunk("IDAT", stream ? *stream : deflate_with(rows, 15, 6));
  chunk("IEND", {});
  return p;
}

// A ZIP of stored (or, with `deflated`, deflated) entries, laid out the way
// the forward side accepts.
// `deflater` makes each entry's raw deflate stream.
Bytes zip_of(const std::vector<std::pair<std::string, Bytes>>& entries, bool deflated = false,
             Bytes (*deflater)(const Bytes&) = nullptr) {
  Bytes z, cd;
  for (const auto& [name, content] : entries) {
    uint32_t crc = uint32_t(crc32(0, content.data(), uInt(content.size())));
    const Bytes data =
        !deflated ? content : deflater ? deflater(content) : deflate_with(content, -15, 6);
    uint32_t offset = uint32_t(z.size());
    for (Bytes* b : {&z, &cd}) {
      put32(*b, b == &z ? 0x04034b50 : 0x02014b50);
      if (b == &cd) put16(*b, 20);
      put16(*b, 20);
      put16(*b, 0);  // flags
      put16(*b, deflated ? 8 : 0);
      put32(*b, 0);  // time, date
      put32(*b, crc);
      put32(*b, uint32_t(data.size()));
      put32(*b, uint32_t(content.size()));
      put16(*b, uint16_t(name.size()));
      put16(*b, 0);
      if (b == &cd) {
        for (int i = 0; i < 3; ++i) put16(*b, 0);  // comment, disk, internal attributes
        put32(*b, 0);
        put32(*b, offset);
      }
      b->insert(b->end(), name.begin(), name.end());
    }
    z.insert(z.end(), data.begin(), data.end());
  }
  uint32_t cd_start = uint32_t(z.size());
  z.insert(z.end(), cd.begin(), cd.end());
  put32(z, 0x06054b50);
  put32(z, 0);
  put16(z, uint16_t(entries.size()));
  put16(z, uint16_t(entries.size()));
  put32(z, uint32_t(cd.size()));
  put32(z, cd_start);
  put16(z, 0);
  return z;
}

// A stream no zlib setting writes: a full flush halfway, which zlib emits
// only when asked to.
Bytes flushed_stream(const Bytes& in, int window_bits) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.avail_in = uInt(in.size() / 2);
  deflate(&zs, Z_FULL_FLUSH);
  zs.avail_in = uInt(in.size() - in.size() / 2);
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}
Bytes flushed_raw(const Bytes& in) { return flushed_stream(in, -15); }

// A gzip member around a raw stream.
Bytes gzip_around(const Bytes& content, const Bytes& body) {
  Bytes g = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 3};
  g.insert(g.end(), body.begin(), body.end());
  put32(g, uint32_t(crc32(0, content.data(), uInt(content.size()))));
  put32(g, uint32_t(content.size()));
  return g;
}

// zlib's encoder with every setting chosen.
Bytes zlib_with(const Bytes& in, int window_bits, int level, int mem_level, int strategy) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, mem_level, strategy);
  Bytes out(deflateBound(&zs, in.size()) + 16);
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Record {
  uint8_t kind = 0;
  Bytes meta;
  std::unique_ptr<qk::Spool> payload;
};

class TransformsTest : public qktest::TempDirTest {
 protected:
  Record forward(const Bytes& file, bool expect = true, bool exact = false) {
    Record r;
    r.payload = std::make_unique<qk::Spool>(dir_);
    bool ok = qk::xf_memory(file.data(), file.size(), *r.payload, r.meta, r.kind, dir_, progress_,
                            nullptr, exact);
    EXPECT_EQ(ok, expect);
    return r;
  }

  // Rebuilds a record; the rebuilt bytes, or the error's message.
  std::string inverse(uint8_t kind, const Bytes& meta, const qk::Spool& payload, Bytes* out,
                      bool* differs = nullptr) {
    qk::Src src = qk::src_spool(payload, 0, payload.size());
    try {
      qk::inv_dispatch(kind, meta.data(), meta.size(), src,
                       [&](const unsigned char* p, size_t n) { out->insert(out->end(), p, p + n); },
                       dir_, progress_, differs);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  qk::Progress progress_;
};

// --- deflate routines ----------------------------------------------------------

TEST(DeflateStreamTest, InflateReportsConsumedAndRefusesBadStreams) {
  const Bytes content = text(200000, 1);
  Bytes raw = deflate_with(content, -15, 1);
  Bytes with_tail = raw;
  for (int i = 0; i < 8; ++i) with_tail.push_back(0xAA);
  Bytes bad_type = {0x07, 0x00};  // final block of reserved type 3
  Bytes zlib = deflate_with(content, 15, 6);
  Bytes bad_adler = zlib;
  bad_adler.back() ^= 1;
  struct Case {
    const char* what;
    Bytes in;
    int window_bits;
    uint64_t limit;
    std::string error;
  } cases[] = {
      {"raw stream with 8 bytes after it", with_tail, -15, UINT64_MAX, ""},
      {"cut before its final block", Bytes(raw.begin(), raw.begin() + raw.size() / 2), -15,
       UINT64_MAX, "truncated compressed data"},
      {"reserved block type", bad_type, -15, UINT64_MAX, "corrupt compressed data"},
      {"zlib stream, wrong Adler-32", bad_adler, 15, UINT64_MAX, "corrupt compressed data"},
      {"output one byte over the limit", raw, -15, content.size() - 1, "inflated data over limit"},
      {"output exactly at the limit", raw, -15, content.size(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    uint64_t consumed = 0;
    std::string error;
    try {
      uint64_t total = qk::inflate_stream(
          qk::MemReader{c.in.data(), c.in.data() + c.in.size()},
          [&](const unsigned char* p, size_t n) { out.insert(out.end(), p, p + n); },
          c.window_bits, &consumed, c.limit);
      EXPECT_EQ(total, out.size());
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(out, content);
      EXPECT_EQ(consumed, raw.size());
    } else if (c.limit != UINT64_MAX) {
      EXPECT_LE(out.size(), c.limit);  // nothing past the limit reached the writer
    }
  }
}

TEST(DeflateStreamTest, RebuildOfAnEmptyAndALevelOneStreamDecodesTheSame) {
  for (const Bytes& content : {Bytes(), text(300000, 2)}) {
    Bytes level1 = deflate_with(content, -15, 1);
    Bytes rebuilt;
    uint64_t n = qk::deflate_stream(
        qk::MemReader{content.data(), content.data() + content.size()},
        [&](const unsigned char* p, size_t k) { rebuilt.insert(rebuilt.end(), p, p + k); }, -15,
        9);
    EXPECT_EQ(n, rebuilt.size());
    EXPECT_FALSE(rebuilt.empty());
    if (!content.empty()) {
      EXPECT_NE(rebuilt, level1);
    }
    Bytes back;
    qk::inflate_stream(qk::MemReader{rebuilt.data(), rebuilt.data() + rebuilt.size()},
                       [&](const unsigned char* p, size_t k) { back.insert(back.end(), p, p + k); },
                       -15);
    EXPECT_EQ(back, content);
  }
}

// --- record head and cursor ---------------------------------------------------------

TEST(RecordTest, HeadRoundTripAndMetadataLengthBounds) {
  auto head = qk::encode_record_head({2, 100, 16});
  EXPECT_EQ(std::string(head.begin(), head.begin() + 5), std::string("QKTR\x02", 5));
  EXPECT_TRUE(qk::is_record_magic(head.data()));
  qk::RecordHead back = qk::decode_record_head(head.data() + 4);
  EXPECT_EQ(back.kind, 2);
  EXPECT_EQ(back.src_size, 100u);
  EXPECT_EQ(back.meta_len, 16u);
  EXPECT_EQ(qk::decode_record_head(qk::encode_record_head({1, 0, qk::kMaxRecordMeta}).data() + 4)
                .meta_len,
            qk::kMaxRecordMeta);
  for (uint64_t bad : {uint64_t(0), qk::kMaxRecordMeta + 1, UINT64_MAX}) {
    auto h = qk::encode_record_head({1, 5, bad});
    EXPECT_THROW(qk::decode_record_head(h.data() + 4), std::runtime_error) << bad;
  }
}

TEST(RecordTest, CursorNeverReadsPastTheEnd) {
  const unsigned char m[7] = {1, 2, 0, 3, 0, 0, 0};
  qk::MGet c(m, sizeof m);
  EXPECT_EQ(c.u8(), 1);
  EXPECT_EQ(c.u16(), 2);
  EXPECT_EQ(c.u32(), 3u);
  EXPECT_EQ(c.left(), 0u);
  EXPECT_THROW(c.u8(), std::runtime_error);
  qk::MGet d(m, sizeof m);
  EXPECT_THROW(d.u64(), std::runtime_error);
  EXPECT_EQ(d.pos(), 0u);
  EXPECT_THROW(d.take(UINT64_MAX), std::runtime_error);
  EXPECT_EQ(d.copy(7).size(), 7u);
}

// --- forward limits -------------------------------------------------------------------

TEST_F(TransformsTest, ForwardAcceptsEachKindAndRebuildsTheContent) {
  const Bytes content = text(70000, 3);
  const Bytes gz = gzip_of(content);
  const Bytes png = png_of(text(16 * 17, 4));
  const Bytes zip = zip_of({{"a.gz", gz}, {"b.png", png}, {"c.txt", content}});
  for (const Bytes* file : {&gz, &png, &zip}) {
    Record r = forward(*file);
    Bytes out;
    EXPECT_EQ(inverse(r.kind, r.meta, *r.payload, &out), "");
    EXPECT_FALSE(out.empty());
    // Stored ZIP entries and a level-6 stream: only the gzip and PNG
    // bodies are re-encoded, so the ZIP of them differs where they do.
    if (file == &zip) {
      Record again = forward(out);
      EXPECT_EQ(again.payload->size(), r.payload->size());
    }
  }
}

TEST_F(TransformsTest, EstimateFollowsTheRecordOrFallsBackToTheSize) {
  // The header fields a file's format carries give its record length
  // before anything is inflated; files no format takes count as they are.
  const Bytes content = text(300000, 5);
  Bytes huge_png = png_of(text(16 * 17, 6));
  qk::put_be(huge_png.data() + 16, 1u << 24, 4);  // width
  qk::put_be(huge_png.data() + 20, 1u << 24, 4);  // height
  Bytes zip_without_end = zip_of({{"a.txt", content}});
  zip_without_end.resize(zip_without_end.size() - 22);
  const uint64_t limit = 100 * uint64_t(huge_png.size()) + 67108864;
  struct Case {
    const char* what;
    Bytes file;
    bool transformed;   // compare with the record; else expect `expect`
    uint64_t expect;
  } cases[] = {
      {"gzip", gzip_of(content), true, 0},
      {"png", png_of(text(512 * 513, 4), 512, 512), true, 0},
      {"zip", zip_of({{"a.txt", content}, {"b.txt", text(5000, 7)}}, true), true, 0},
      {"text", content, false, content.size()},
      {"zip without its end record", zip_without_end, false, zip_without_end.size()},
      {"png announcing 2^48 pixels", huge_png, false, limit},
      {"gzip inflating a thousandfold, declined", zeros_gzip(8), false, zeros_gzip(8).size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "/file";
    qktest::write_file(path, std::string(c.file.begin(), c.file.end()));
    qk::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const uint64_t estimate = qk::xf_estimate(fd.get(), c.file.size());
    if (!c.transformed) {
      EXPECT_EQ(estimate, c.expect);
      continue;
    }
    Record r = forward(c.file);
    const double record = double(qk::kRecordHead + r.meta.size() + r.payload->size());
    EXPECT_NEAR(double(estimate), record, 0.05 * record);
    EXPECT_GT(record, 1.5 * double(c.file.size()));  // the estimate is not just the size
  }
}

TEST_F(TransformsTest, ExpansionLimitDeclinesBeforeInflatingEverything) {
  // 100 MiB of zeros in about 100 KiB: the limit, 100 x size + 64 MiB, is
  // about 74 MiB. The trailer claims 1 MiB, as a damaged or crafted file
  // may, so the check of hugely inflating members lets it through and the
  // inflating itself must stop: at the claimed size, well within the limit.
  Bytes gz = zeros_gzip(100, 1);
  ASSERT_LT(gz.size(), 200000u);
  Record r = forward(gz, false);
  EXPECT_LE(r.payload->size(), 100 * gz.size() + (64u << 20));
  // The same construction under the limit, honestly sized, is valid: the
  // rebuild is a fresh level-9 stream of the same 8 MiB of zeros.
  // The same construction, honestly sized, is a valid gzip file (zlib reads
  // it back): only the limit declined the first.
  EXPECT_TRUE(gunzip(zeros_gzip(8)) == Bytes(8u << 20, 0));
}

// Data that deflate shrank more than 32-fold is hugely repetitive: its
// deflate stream is left to the block models, which is smaller and costs
// no inflating, rather than handing them the inflated data (and deflating
// it all again on extraction). Declined before anything is inflated.
TEST_F(TransformsTest, MembersThatInflateHugelyAreLeftAsTheyAre) {
  const Bytes zeros(4u << 20, 0);
  Bytes lines;
  while (lines.size() < (4u << 20)) {
    static const char kLine[] = "GET /index.html 200\n";
    lines.insert(lines.end(), kLine, kLine + sizeof kLine - 1);
  }
  struct Case {
    const char* what;
    Bytes file;
    bool transformed;
  } cases[] = {
      {"gzip of zeros", zeros_gzip(8), false},
      {"gzip of one line repeated", gzip_of(lines), false},
      {"zip with a deflated entry of zeros", zip_of({{"a.txt", text(5000, 7)}, {"z.img", zeros}}, true), false},
      {"gzip of text", gzip_of(text(300000, 5)), true},
      {"zip of text", zip_of({{"a.txt", text(300000, 5)}}, true), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = forward(c.file, c.transformed);
    if (!c.transformed) {
      EXPECT_EQ(r.payload->size(), 0u);
    }
  }
}

// Metadata past 256 MiB could never be restored: the file stays as it is.
// Bytes after a PNG's IEND, which go into the metadata verbatim, make it
// cheaply.
TEST_F(TransformsTest, MetadataPastTheRestoreLimitDeclines) {
  const Bytes png = png_of(text(16 * 17, 12));
  for (size_t extra : {size_t(1000), size_t(qk::kMaxRecordMeta)}) {
    Bytes file = png;
    file.resize(png.size() + extra, 'x');
    Record r = forward(file, extra == 1000);
    EXPECT_LE(r.meta.size(), qk::kMaxRecordMeta);
  }
}

TEST_F(TransformsTest, RebuildCheckTellsIdenticalFromEquivalent) {
  const Bytes content = text(50000, 5);
  Bytes level9 = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 2, 3};
  Bytes body = deflate_with(content, -15, 9);
  level9.insert(level9.end(), body.begin(), body.end());
  put32(level9, uint32_t(crc32(0, content.data(), uInt(content.size()))));
  put32(level9, uint32_t(content.size()));
  struct Case {
    Bytes file;
    qk::Rebuild want;
  } cases[] = {{level9, qk::Rebuild::kIdentical},
               {gzip_of(content), qk::Rebuild::kIdentical},
               {gzip_around(content, flushed_raw(content)), qk::Rebuild::kDiffers}};
  for (const Case& c : cases) {
    qk::Spool spool(dir_);
    Bytes meta;
    uint8_t kind = 0;
    qk::Rebuild got = qk::Rebuild::kUnchecked;
    ASSERT_TRUE(qk::xf_memory(c.file.data(), c.file.size(), spool, meta, kind, dir_, progress_, &got));
    EXPECT_EQ(got, c.want);
  }
}

// --- exact records -----------------------------------------------------------------------

TEST_F(TransformsTest, StreamsZlibWroteComeBackByteForByte) {
  const Bytes content = text(90000, 20);
  const Bytes rows = text(64 * 65, 21);
  const Bytes filtered6 = zlib_with(rows, 15, 6, 8, Z_FILTERED);
  const Bytes small_window9 = zlib_with(rows, 10, 9, 8, 0);
  struct Case {
    const char* what;
    Bytes file;
    uint8_t kind;
  } cases[] = {
      {"gzip level 1", gzip_around(content, zlib_with(content, -15, 1, 8, 0)), qk::kXfGzExact},
      {"gzip level 9 memLevel 9", gzip_around(content, zlib_with(content, -15, 9, 9, 0)),
       qk::kXfGzExact},
      // gzip and ZIP carry no window size: their writers use 32 KiB, and so
      // does the search.
      {"gzip level 4 filtered", gzip_around(content, zlib_with(content, -15, 4, 8, Z_FILTERED)),
       qk::kXfGzExact},
      {"PNG level 6 filtered (libpng)", png_of(rows, 64, 64, &filtered6),
       qk::kXfPngExact},
      {"PNG level 9, 1 KiB window", png_of(rows, 64, 64, &small_window9),
       qk::kXfPngExact},
      {"ZIP of deflated entries, one a PNG",
       zip_of({{"a.txt", content}, {"b.png", png_of(rows, 64, 64)}, {"e", {}}}, true),
       qk::kXfZipExact},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = forward(c.file);
    EXPECT_EQ(r.kind, c.kind);
    Bytes out;
    bool differs = false;
    EXPECT_EQ(inverse(r.kind, r.meta, *r.payload, &out, &differs), "");
    EXPECT_FALSE(differs);
    EXPECT_TRUE(out == c.file);
  }
}

// A stream zlib did not write keeps the plain kind (an equivalent file); in
// exact mode a gzip or PNG of it is declined, and a ZIP keeps that entry's
// compressed bytes as they are and the gain of the others.
TEST_F(TransformsTest, StreamsZlibDidNotWriteAreRebuiltOrKeptByMode) {
  const Bytes content = text(90000, 22);
  const Bytes rows = text(16 * 17, 23);
  const Bytes flushed_png = flushed_stream(rows, 15);
  const Bytes gz = gzip_around(content, flushed_raw(content));
  const Bytes png = png_of(rows, 16, 16, &flushed_png);
  // Entry "a" written by zlib, entry "b" (the short one) not.
  const Bytes zip = zip_of({{"a", content}, {"b", text(5000, 24)}}, true, [](const Bytes& in) {
    return in.size() == 5000 ? flushed_raw(in) : deflate_with(in, -15, 6);
  });
  struct Case {
    const char* what;
    const Bytes& file;
    uint8_t plain_kind;
  } cases[] = {{"gzip", gz, qk::kXfGz}, {"PNG", png, qk::kXfPng}, {"ZIP", zip, qk::kXfZip}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record plain = forward(c.file);
    EXPECT_EQ(plain.kind, c.plain_kind);
    Bytes out;
    EXPECT_EQ(inverse(plain.kind, plain.meta, *plain.payload, &out), "");
    EXPECT_FALSE(out == c.file);
    Record again = forward(out);  // the same content, inflated again
    EXPECT_EQ(again.payload->size(), plain.payload->size());

    const bool is_zip = c.plain_kind == qk::kXfZip;
    Record exact = forward(c.file, is_zip, true);
    if (!is_zip) continue;
    EXPECT_EQ(exact.kind, qk::kXfZipExact);
    Bytes same;
    EXPECT_EQ(inverse(exact.kind, exact.meta, *exact.payload, &same), "");
    EXPECT_TRUE(same == c.file);
    // Entry "a" is still inflated: the payload holds more than "b" alone.
    EXPECT_GT(exact.payload->size(), content.size());
  }
}

// What a zlib that encodes differently does to an exact record, made here
// by changing the recorded CRC-32 of a stream: the file comes back valid,
// with the same content, and the restore is told.
TEST_F(TransformsTest, StreamThatComesOutOtherwiseGivesAnEquivalentFileAndSaysSo) {
  const Bytes content = text(40000, 25);
  const Bytes rows = text(64 * 65, 26);
  const Bytes gz = gzip_of(content);
  const Bytes png = png_of(rows, 64, 64);
  const Bytes zip = zip_of({{"a", content}, {"g.gz", gz}}, true);
  for (const Bytes* file : {&gz, &png, &zip}) {
    Record r = forward(*file);
    SCOPED_TRACE(int(r.kind));
    ASSERT_TRUE(qk::is_exact_kind(r.kind));
    // The StreamCheck's CRC: the last 12 bytes of gzip and ZIP metadata
    // (the last entry's), after settings, zlib header and Adler in PNG's.
    const size_t at = file == &png ? 4 + 2 + 4 : r.meta.size() - 12;
    r.meta[at] ^= 1;
    Bytes out;
    bool differs = false;
    EXPECT_EQ(inverse(r.kind, r.meta, *r.payload, &out, &differs), "");
    EXPECT_TRUE(differs);
    Record back = forward(out);  // parses, and every CRC in it holds
    Bytes content_back;
    EXPECT_EQ(inverse(back.kind, back.meta, *back.payload, &content_back), "");
    EXPECT_EQ(back.payload->size(), r.payload->size());
  }
}

TEST_F(TransformsTest, FilesWithAWrongChecksumAreDeclined) {
  const Bytes content = text(20000, 27);
  const Bytes rows = text(16 * 17, 28);
  auto fix_chunk_crc = [](Bytes& png, size_t chunk) {
    const uint64_t n = qk::get_be(&png[chunk], 4);
    qk::put_be(&png[chunk + 8 + n], crc32(0, &png[chunk + 4], uInt(n + 4)), 4);
  };
  Bytes ihdr_crc = png_of(rows);
  ihdr_crc[8 + 8 + 13] ^= 1;  // IHDR's CRC
  Bytes idat_crc = png_of(rows);
  idat_crc[idat_crc.size() - 12 - 1] ^= 1;  // IDAT's CRC, just before IEND
  Bytes adler = png_of(rows);
  adler[adler.size() - 12 - 5] ^= 1;  // the stream's last Adler-32 byte
  fix_chunk_crc(adler, 8 + 25);
  Bytes header_crc = gzip_of(content);
  header_crc[3] |= 0x02;  // FHCRC, followed by a CRC-16 that is wrong
  header_crc.insert(header_crc.begin() + 10, {0x12, 0x34});
  Bytes good_header_crc = gzip_of(content);
  good_header_crc[3] |= 0x02;
  const uint32_t crc16 = crc32(0, good_header_crc.data(), 10) & 0xffff;
  good_header_crc.insert(good_header_crc.begin() + 10, {uint8_t(crc16), uint8_t(crc16 >> 8)});
  struct Case {
    const char* what;
    const Bytes& file;
    bool accepted;
  } cases[] = {{"PNG, IHDR CRC", ihdr_crc, false},
               {"PNG, IDAT CRC", idat_crc, false},
               {"PNG, Adler-32", adler, false},
               {"gzip, header CRC-16", header_crc, false},
               {"gzip, right header CRC-16", good_header_crc, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    forward(c.file, c.accepted);
  }
}

// --- inverses on damaged or hostile metadata ------------------------------------------

TEST_F(TransformsTest, EveryShortenedMetadataIsRefused) {
  const Bytes content = text(5000, 6);
  const Bytes zip = zip_of({{"x.gz", gzip_of(content)}, {"y", content}});
  for (const Bytes& file : {gzip_of(content), png_of(text(16 * 17, 7)), zip}) {
    Record r = forward(file);
    for (size_t cut = 0; cut < r.meta.size(); ++cut) {
      Bytes meta(r.meta.begin(), r.meta.begin() + cut);
      Bytes out;
      std::string error = inverse(r.kind, meta, *r.payload, &out);
      EXPECT_FALSE(error.empty()) << "kind " << int(r.kind) << " cut at " << cut;
    }
  }
}

// A flipped metadata byte may change a header the rebuild copies, or make
// it fail; a failure is always one of the inverses' own messages, never a
// crash, a stray allocation error or an unrelated exception.
TEST_F(TransformsTest, FlippedMetadataBytesFailOnlyWithTheInversesMessages) {
  const std::set<std::string> known = {
      "", "corrupt transform metadata", "unknown transform kind", "transform size mismatch",
      "gzip transform integrity check failed", "zip transform integrity check failed",
      "png transform integrity check failed", "bad local header in meta", "bad cd entry in meta",
      "bad eocd in meta", "rebuilt zip passes 4 GiB"};
  const Bytes content = text(3000, 8);
  const Bytes zip = zip_of({{"x.gz", gzip_of(content)}, {"y", content}});
  for (const Bytes& file : {gzip_of(content), png_of(text(16 * 17, 9)), zip}) {
    Record r = forward(file);
    int failures = 0;
    for (size_t i = 0; i < r.meta.size(); ++i) {
      Bytes meta = r.meta;
      meta[i] ^= 0x81;
      Bytes out;
      const std::string error = inverse(r.kind, meta, *r.payload, &out);
      EXPECT_EQ(known.count(error), 1u) << "byte " << i << ": " << error;
      failures += !error.empty();
    }
    EXPECT_GT(failures, 0);  // the CRCs and lengths at least are guarded
  }
}

TEST_F(TransformsTest, HostileZipMetadataFailsCleanly) {
  const Bytes content = text(3000, 10);
  Record outer = forward(zip_of({{"g.gz", gzip_of(content)}}));

  // n claims more entries than the metadata could hold (50 bytes each).
  Bytes many = outer.meta;
  qk::put_le(many.data(), 0xffffffff, 4);

  // A nested entry whose nested record is itself a ZIP with a nested entry.
  Record zz = forward(zip_of({{"inner.zip", zip_of({{"g.gz", gzip_of(content)}})}}));
  ASSERT_EQ(zz.kind, qk::kXfZipExact);

  struct Case {
    const char* what;
    uint8_t kind;
    Bytes meta;
    const qk::Spool* payload;
    std::string error;
  } cases[] = {
      {"unknown kind", 200, outer.meta, outer.payload.get(), "unknown transform kind"},
      {"kind 0", 0, outer.meta, outer.payload.get(), "unknown transform kind"},
      {"entry count past the metadata", qk::kXfZip, many, outer.payload.get(),
       "corrupt transform metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    EXPECT_EQ(inverse(c.kind, c.meta, *c.payload, &out), c.error);
  }

  // Depth: the nested ZIP's own entries carry nested kind 0; turn the
  // first into a nested gzip, a second level the writer never produces.
  // Kinds 1 and 5 lay the fields walked here out alike.
  Bytes deep = zz.meta;
  {
    qk::MGet c(deep.data(), deep.size());
    c.u32();
    c.take(c.u32());
    c.take(6 + 8);
    c.take(c.u32());
    c.take(c.u32());
    c.take(24);
    uint32_t n = c.u32();
    size_t start = size_t(c.pos());
    qk::MGet in(deep.data() + start, n);
    in.u32();
    in.take(in.u32());
    size_t kind_at = start + size_t(in.pos()) + 5;
    ASSERT_EQ(deep[kind_at], qk::kXfNone);
    deep[kind_at] = qk::kXfGz;
  }
  Bytes out;
  EXPECT_EQ(inverse(zz.kind, deep, *zz.payload, &out), "corrupt transform metadata");
}

// JPEG records that the writer never makes: refused before anything the
// length field asks for is allocated, or by libjxl's decoder, never by a
// crash or a file of the wrong length.
TEST_F(TransformsTest, JpegRecordsOutsideTheWritersBoundsAreRefused) {
  auto meta_of = [](uint64_t length, uint32_t crc) {
    Bytes m;
    qk::append_le(m, length, 8);
    put32(m, crc);
    return m;
  };
  const Bytes noise = text(4000, 13);
  struct Case {
    const char* what;
    Bytes meta;
    Bytes payload;
    std::string error;
  } cases[] = {
      {"metadata cut short", Bytes(8, 0), noise, "corrupt transform metadata"},
      {"length past 256 MiB", meta_of(uint64_t(1) << 40, 0), noise,
       "jpeg transform integrity check failed"},
      {"payload not smaller than the file", meta_of(noise.size(), 0), noise,
       "jpeg transform integrity check failed"},
      {"payload not JPEG XL", meta_of(10 * noise.size(), 0), noise,
       "corrupt JPEG XL data in a jpeg transform"},
      {"empty payload", meta_of(100, 0), Bytes(), "corrupt JPEG XL data in a jpeg transform"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qk::Spool payload(dir_);
    payload.append(c.payload.data(), c.payload.size());
    Bytes out;
    EXPECT_EQ(inverse(qk::kXfJpeg, c.meta, payload, &out), c.error);
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(TransformsTest, ZipRebuildPastFourGiBFailsInsteadOfWrapping) {
  // One stored entry whose payload claims 4 GiB: a source that hands out
  // zeros without storing them, refused before a byte of it is read.
  Record r = forward(zip_of({{"big", text(100, 11)}}));
  qk::MGet c(r.meta.data(), r.meta.size());
  c.u32();
  c.take(c.u32());
  size_t entry = size_t(c.pos());
  const uint64_t four_gib = uint64_t(1) << 32;
  qk::put_le(&r.meta[entry + 6], four_gib, 8);  // data size
  c.take(14);
  c.take(c.u32());
  c.take(c.u32());
  size_t range = size_t(c.pos());
  qk::put_le(&r.meta[range + 8], four_gib, 8);  // payload length
  uint64_t reads = 0;
  qk::Src huge;
  huge.size = four_gib;
  huge.read = [&](uint64_t, unsigned char* buf, size_t n) {
    ++reads;
    std::memset(buf, 0, n);
    return n;
  };
  std::string error;
  try {
    qk::inv_dispatch(qk::kXfZip, r.meta.data(), r.meta.size(), huge,
                     [](const unsigned char*, size_t) {}, dir_, progress_);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "rebuilt zip passes 4 GiB");
  EXPECT_EQ(reads, 0u);
}

}  // namespace
