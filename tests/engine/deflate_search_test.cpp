// The settings search finds, for streams zlib or GNU gzip wrote under any
// settings we support, settings that rebuild them byte for byte, and gives
// up on streams neither encoder would write.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/error.h"
#include "temp_dir.h"
#include "transforms/deflate_search.h"
#include "transforms/gnuzip/gnuzip.h"
#include "transforms/record.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Text-like data with repeats at many distances, so that the settings
// change the matches zlib chooses.
Bytes sample(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* words[] = {"deflate ", "stream ", "quokka ", "zlib ", "window ",
                                "level ",   "match ",  "\n",      "0123 ", "PNG "};
  Bytes out;
  while (out.size() < n) {
    const char* w = words[rng() % 10];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    if (rng() % 7 == 0) out.push_back(static_cast<unsigned char>(rng()));
  }
  out.resize(n);
  return out;
}

// Raw deflate of `in` by zlib under `p`; `flush_at` inserts a full flush
// there, which none of the candidates does.
Bytes zlib_raw(const Bytes& in, const qk::DeflateParams& p, size_t flush_at = 0) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, p.level, Z_DEFLATED, -int(p.window_bits), p.mem_level, p.strategy),
            Z_OK);
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  if (flush_at) {
    zs.avail_in = uInt(flush_at);
    deflate(&zs, Z_FULL_FLUSH);
  }
  zs.avail_in = uInt(in.size() - flush_at);
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes rebuild(const Bytes& plain, const qk::DeflateParams& p) {
  qk::MemReader reader{plain.data(), plain.data() + plain.size()};
  Bytes out;
  qk::deflate_with(reader, [&](const unsigned char* d, size_t n) { out.insert(out.end(), d, d + n); },
                   p);
  return out;
}

TEST(DeflateSearch, EverySupportedSettingIsFoundAndRebuildsTheSameBytes) {
  const Bytes plain = sample(60000, 1);
  for (int level = 1; level <= 9; ++level)
    for (int mem_level : {1, 8, 9})
      for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED})
        for (int window_bits : {9, 15}) {
          const qk::DeflateParams p{uint8_t(level), uint8_t(mem_level), uint8_t(window_bits),
                                    uint8_t(strategy)};
          SCOPED_TRACE(testing::Message() << "level " << level << " mem " << mem_level
                                          << " strategy " << strategy << " window "
                                          << window_bits);
          const Bytes raw = zlib_raw(plain, p);
          // What the zlib header of such a stream would say.
          qk::SearchHints hints;
          hints.window_bits = window_bits;
          hints.flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
          auto found = qk::find_deflate_params(plain.data(), plain.size(), raw.data(), raw.size(),
                                               hints);
          ASSERT_TRUE(found.has_value());
          EXPECT_EQ(rebuild(plain, *found), raw);
        }
}

TEST(DeflateSearch, SmallAndEmptyStreams) {
  for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(5000)}) {
    const Bytes plain = sample(n, 2);
    const qk::DeflateParams p{6, 8, 15, Z_DEFAULT_STRATEGY};
    const Bytes raw = zlib_raw(plain, p);
    auto found = qk::find_deflate_params(plain.data(), plain.size(), raw.data(), raw.size(), {});
    ASSERT_TRUE(found.has_value()) << n;
    EXPECT_EQ(rebuild(plain, *found), raw);
  }
}

TEST(DeflateSearch, StreamsZlibWouldNotWriteAreNotMatched) {
  const Bytes plain = sample(100000, 3);
  const Bytes flushed = zlib_raw(plain, {9, 8, 15, Z_DEFAULT_STRATEGY}, 50000);
  EXPECT_FALSE(qk::find_deflate_params(plain.data(), plain.size(), flushed.data(), flushed.size(),
                                       {})
                   .has_value());
  // The right stream with one byte more, or one less, is not a match either.
  Bytes raw = zlib_raw(plain, {6, 8, 15, Z_DEFAULT_STRATEGY});
  Bytes longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(qk::find_deflate_params(plain.data(), plain.size(), longer.data(), longer.size(), {})
                   .has_value());
  raw.pop_back();
  EXPECT_FALSE(
      qk::find_deflate_params(plain.data(), plain.size(), raw.data(), raw.size(), {}).has_value());
}

TEST(DeflateSearch, SettingsReadBackAndOutOfRangeOnesAreRefused) {
  Bytes meta;
  qk::append_deflate_params(meta, {7, 3, 11, Z_FILTERED});
  qk::MGet cursor(meta.data(), meta.size());
  EXPECT_TRUE((qk::read_deflate_params(cursor) == qk::DeflateParams{7, 3, 11, Z_FILTERED}));
  const qk::DeflateParams gnu{9, 8, 15, qk::kGnuGzipStrategy};
  meta.clear();
  qk::append_deflate_params(meta, gnu);
  qk::MGet gnu_cursor(meta.data(), meta.size());
  EXPECT_TRUE(qk::read_deflate_params(gnu_cursor) == gnu);
  // GNU gzip's encoder has one memory level and one window; other
  // strategy values belong to no encoder.
  for (Bytes bad : {Bytes{0, 8, 15, 0}, Bytes{10, 8, 15, 0}, Bytes{9, 0, 15, 0}, Bytes{9, 10, 15, 0},
                    Bytes{9, 8, 8, 0}, Bytes{9, 8, 16, 0}, Bytes{9, 8, 15, 2}, Bytes{9, 8, 15},
                    Bytes{9, 9, 15, 0x80}, Bytes{9, 8, 14, 0x80}, Bytes{0, 8, 15, 0x80},
                    Bytes{9, 8, 15, 0x81}, Bytes{9, 8, 15, 0xff}}) {
    qk::MGet c(bad.data(), bad.size());
    EXPECT_THROW(qk::read_deflate_params(c), qk::Error);
  }
}

// --- GNU gzip's encoder, against the gzip binary ------------------------------------

class GnuGzipStreams : public qktest::TempDirTest {
 protected:
  // The raw deflate stream `gzip -<level> -n` writes for `in` (its header
  // is 10 bytes under -n, its trailer 8).
  Bytes gnu_gzip_raw(const Bytes& in, int level) {
    const std::string file = path("in");
    std::FILE* f = std::fopen(file.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (!in.empty()) std::fwrite(in.data(), 1, in.size(), f);
    std::fclose(f);
    const std::string cmd = "gzip -" + std::to_string(level) + " -n -c '" + file + "'";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    Bytes out;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    EXPECT_GE(out.size(), 18u);
    return Bytes(out.begin() + 10, out.end() - 8);
  }

  // Inputs that take the encoder down its different paths: one block and
  // several; ends just inside a window's last MIN_LOOKAHEAD bytes, where
  // GNU gzip stops searching, and a window later; stored blocks; long runs.
  static std::vector<std::pair<std::string, Bytes>> inputs() {
    Bytes runs(150000, 'a');
    const Bytes text = sample(20000, 8);
    runs.insert(runs.end(), text.begin(), text.end());
    runs.insert(runs.end(), 100000, 0);
    const std::string noise = qktest::pattern_bytes(120000, 3);
    return {{"small text", sample(3000, 5)},
            {"text of many blocks", sample(400000, 6)},
            {"text ending in the window's last bytes", sample(65400, 7)},
            {"text ending a slide later", sample(98200, 9)},
            {"incompressible", Bytes(noise.begin(), noise.end())},
            {"long runs", runs},
            {"empty", {}}};
  }
};

TEST_F(GnuGzipStreams, EveryLevelIsFoundAndRebuildsTheSameBytes) {
  for (const auto& [what, plain] : inputs())
    for (int level = 1; level <= 9; ++level) {
      SCOPED_TRACE(testing::Message() << what << ", gzip -" << level);
      const Bytes raw = gnu_gzip_raw(plain, level);
      // With the header's hint GNU gzip's levels go first. Without it (a
      // ZIP entry) they follow zlib's, within the same work bound, which
      // leaves room for the levels tried first: 9 and the default 6.
      for (bool header : {true, false}) {
        if (!header && level != 9 && level != 6) continue;
        qk::SearchHints hints;
        if (header) hints.gnu_xfl = level == 9 ? 2 : level == 1 ? 4 : 0;
        auto found =
            qk::find_deflate_params(plain.data(), plain.size(), raw.data(), raw.size(), hints);
        ASSERT_TRUE(found.has_value()) << (header ? "hinted" : "not hinted");
        if (header) {
          EXPECT_EQ(found->strategy, qk::kGnuGzipStrategy);
        }
        EXPECT_EQ(rebuild(plain, *found), raw);
      }
    }
}

TEST_F(GnuGzipStreams, OutputDoesNotDependOnHowTheInputIsCut) {
  const Bytes plain = sample(140000, 10);
  for (int level : {1, 4, 9}) {
    const Bytes want = gnu_gzip_raw(plain, level);
    for (size_t piece : {size_t(1), size_t(4093), plain.size()}) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", pieces of " << piece);
      z_stream zs{};
      ASSERT_EQ(qk_gnuzip_init(&zs, level), Z_OK);
      Bytes out;
      unsigned char buf[4096];
      size_t fed = 0;
      int rc = Z_OK;
      while (rc != Z_STREAM_END) {
        const size_t n = std::min(piece, plain.size() - fed);
        zs.next_in = const_cast<unsigned char*>(plain.data() + fed);
        zs.avail_in = uInt(n);
        fed += n;
        const int flush = fed == plain.size() ? Z_FINISH : Z_NO_FLUSH;
        do {
          zs.next_out = buf;
          zs.avail_out = sizeof buf;
          rc = qk_gnuzip_deflate(&zs, flush);
          ASSERT_NE(rc, Z_STREAM_ERROR);
          out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
        } while (zs.avail_out == 0);
      }
      qk_gnuzip_deflateEnd(&zs);
      EXPECT_EQ(out, want);
    }
  }
}

}  // namespace
