// The settings search finds, for streams zlib wrote under any settings we
// support, settings that rebuild them byte for byte, and gives up on
// streams zlib's encoder would not write.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "engine/error.h"
#include "transforms/deflate_search.h"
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
  for (Bytes bad : {Bytes{0, 8, 15, 0}, Bytes{10, 8, 15, 0}, Bytes{9, 0, 15, 0}, Bytes{9, 10, 15, 0},
                    Bytes{9, 8, 8, 0}, Bytes{9, 8, 16, 0}, Bytes{9, 8, 15, 2}, Bytes{9, 8, 15}}) {
    qk::MGet c(bad.data(), bad.size());
    EXPECT_THROW(qk::read_deflate_params(c), qk::Error);
  }
}

}  // namespace
