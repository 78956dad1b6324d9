// Decoding one block: verified content, the block's end, and the failures
// that must reach the caller as what they are.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "extract/block_decode.h"
#include "temp_dir.h"

namespace {

class BlockDecode : public qktest::TempDirTest {
 protected:
  // Text-like bytes that the level-1 method (LZ77 plus a post-processing
  // program) shrinks a lot, so decoding writes far more than it reads.
  static std::string text(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 977) + " of the log\n";
    s.resize(n);
    return s;
  }

  // The compressed stream of `data`, preceded by `lead` junk bytes.
  std::string compressed(const std::string& data, const char* method, const std::string& lead = "") {
    qk::Progress p;
    qk::Spool in(dir_), out(dir_);
    in.append(data.data(), data.size());
    qk::SpoolIn reader(in, 0, in.size(), p);
    qk::SpoolOut writer(out, p);
    libzpaq::compress(&reader, &writer, method, "x", nullptr, true);
    std::string bytes = lead;
    out.for_each([&](const unsigned char* b, size_t n) { bytes.append(reinterpret_cast<const char*>(b), n); });
    return bytes;
  }

  std::FILE* open_bytes(const std::string& bytes) {
    qktest::write_file(path("arc"), bytes);
    return std::fopen(path("arc").c_str(), "rb");
  }

  static std::string spool_text(const qk::Spool& s) {
    std::string r;
    s.for_each([&](const unsigned char* b, size_t n) { r.append(reinterpret_cast<const char*>(b), n); });
    return r;
  }
};

TEST_F(BlockDecode, DecodesOneBlockAndReportsWhereItEnds) {
  const std::string data = text(200000);
  const std::string block = compressed(data, "1", "junk");
  const std::string second = compressed("second block", "1");
  std::FILE* f = open_bytes(block + second + "trailing");
  ASSERT_NE(f, nullptr);
  qk::Progress p;
  qk::Spool out(dir_);
  uint64_t end = qk::decode_block(f, 4, block.size() + second.size() + 8 - 4, out, p);
  EXPECT_EQ(end, block.size());  // right where the second block begins
  EXPECT_EQ(spool_text(out), data);
  EXPECT_EQ(p.done.load(), data.size());
  std::fclose(f);
}

TEST_F(BlockDecode, CancellationDuringDecodingIsACancellationEvenInsideThePostProcessor) {
  // Cancel as soon as output appears: the next check may come from the
  // writer while libzpaq runs its generated post-processing code, which
  // turns exceptions into "Write error". The caller must still see a
  // cancellation, not a failure.
  const std::string block = compressed(text(6 << 20), "1");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::FILE* f = open_bytes(block);
    ASSERT_NE(f, nullptr);
    qk::Progress p;
    qk::Spool out(dir_);
    std::thread canceller([&] {
      while (p.done.load() == 0) std::this_thread::yield();
      p.cancel.store(true);
    });
    std::string outcome = "finished";
    try {
      qk::decode_block(f, 0, block.size(), out, p);
    } catch (const qk::Cancelled&) {
      outcome = "cancelled";
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    p.done.store(1);  // release the canceller if decoding ended first
    canceller.join();
    std::fclose(f);
    EXPECT_EQ(outcome, "cancelled");
  }
}

TEST_F(BlockDecode, DamageIsReportedNotDelivered) {
  const std::string data = text(300000);
  std::string block = compressed(data, "1");
  block[block.size() / 2] ^= 0x20;
  std::FILE* f = open_bytes(block);
  ASSERT_NE(f, nullptr);
  qk::Progress p;
  qk::Spool out(dir_);
  EXPECT_THROW(qk::decode_block(f, 0, block.size(), out, p), std::runtime_error);
  std::fclose(f);
}

}  // namespace
