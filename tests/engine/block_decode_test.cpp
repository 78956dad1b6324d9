// Decoding one block: verified content, the block's end, and the failures
// that must reach the caller as what they are.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "engine/block_method.h"
#include "extract/block_decode.h"
#include "extract/block_model.h"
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
    qk::Spool out(dir_);
    qktest::StringIn reader(data);
    qk::SpoolOut writer(out, p);
    libzpaq::compress(&reader, &writer, method, "x", nullptr, true);
    std::string bytes = lead;
    out.for_each([&](const unsigned char* b, size_t n) { bytes.append(reinterpret_cast<const char*>(b), n); });
    return bytes;
  }

  // One block written by libzpaq's Compressor from model source `config`
  // (which may hold a post-processor), with `comment` in its segment.
  static std::string hand_made_block(const char* config, const std::string& data, const char* comment) {
    qktest::StringOut out;
    libzpaq::StringBuffer in;
    in.write(data.data(), int(data.size()));
    libzpaq::SHA1 sha;
    sha.write(data.data(), int64_t(data.size()));
    libzpaq::Compressor co;
    co.setOutput(&out);
    co.writeTag();
    co.startBlock(config, nullptr, nullptr);
    co.startSegment("x", comment);
    co.setInput(&in);
    co.compress();
    co.endSegment(sha.result());
    co.endBlock();
    return out.s;
  }

  // What decoding the whole of `bytes` gives: "ok" with the output in
  // `data`, or the failure's message.
  std::string decode_all(const std::string& bytes, std::string* data = nullptr) {
    std::FILE* f = open_bytes(bytes);
    if (!f) return "cannot open";
    qk::Progress p;
    qk::Spool out(dir_);
    std::string outcome = "ok";
    try {
      qk::decode_block(f, 0, bytes.size(), out, p);
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    std::fclose(f);
    if (data) *data = spool_text(out);
    return outcome;
  }

  // Decodes `block` into `out` while another thread cancels as soon as
  // `done` reaches `at`; returns "cancelled", "finished" or the failure.
  std::string decode_cancelled_at(const std::string& block, uint64_t at, qk::Spool& out) {
    std::FILE* f = open_bytes(block);
    if (!f) return "cannot open";
    qk::Progress p;
    std::atomic<bool> ended{false};
    std::thread canceller([&] {
      while (p.done.load() < at && !ended.load()) std::this_thread::yield();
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
    ended.store(true);  // release the canceller if decoding ended first
    canceller.join();
    std::fclose(f);
    return outcome;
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
    qk::Spool out(dir_);
    const std::string outcome = decode_cancelled_at(block, 1, out);
    EXPECT_EQ(outcome, "cancelled");
  }
}

// The inverse BWT runs natively, in pieces walked side by side once the
// text is long enough: texts of odd and even length, the shortest ones, one
// repeated byte, bytes 255 (the code of the text's end), and texts of one
// piece, of several and of the most pieces all come back, with and without
// the E8E9 filter.
TEST_F(BlockDecode, BwtBlocksOfEveryShapeComeBack) {
  std::string mixed = qktest::code_like(5001);
  for (size_t i = 0; i < mixed.size(); i += 7) mixed[i] = char(255);
  std::string long_mixed = qktest::code_like(5 << 20);
  for (size_t i = 0; i < long_mixed.size(); i += 1001) long_mixed[i] = char(255);
  const std::string texts[] = {long_mixed,
                               std::string(300000, 'z') + mixed,
                               qktest::code_like((128 << 10) + 1),
                               "",
                               "a",
                               "ab",
                               "abc",
                               "\xff",
                               "\xff\xff\x00\xff",
                               std::string(4096, 'z'),
                               std::string(4097, char(255)),
                               mixed,
                               mixed.substr(1)};
  for (const std::string& text : texts) {
    const std::string field = std::to_string(qk::block_size_field(text.size()));
    const std::string wide = std::to_string(std::max(qk::block_size_field(text.size()), 2));
    for (const std::string& method : {"x" + field + ",3c0", "x" + field + ",7c0", "x" + wide + ",3ci1"}) {
      SCOPED_TRACE(method + ", " + std::to_string(text.size()) + " bytes");
      std::string decoded;
      EXPECT_EQ(decode_all(qktest::block_of(text, method), &decoded), "ok");
      EXPECT_TRUE(decoded == text);
    }
  }
}

// A BWT block writes nothing until its whole segment is decoded, so its
// progress comes from the decoded data: a cancel made once `done` passed
// half the block finds nothing written yet. In the end every block counts
// exactly its size, whether its progress came early or with the output.
TEST_F(BlockDecode, BwtBlocksCountProgressBeforeTheirOutputAndExactlyOnce) {
  const std::string data = text(2 << 20) + qktest::code_like(512 << 10);
  for (const char* method : {"3,200,1", "3,200,3", "1"}) {
    SCOPED_TRACE(method);
    const std::string block = compressed(data, method);
    std::FILE* f = open_bytes(block);
    ASSERT_NE(f, nullptr);
    qk::Progress p;
    qk::Spool out(dir_);
    qk::decode_block(f, 0, block.size(), out, p);
    std::fclose(f);
    EXPECT_EQ(spool_text(out), data);
    EXPECT_EQ(p.done.load(), data.size());
  }
  qk::Spool out(dir_);
  EXPECT_EQ(decode_cancelled_at(compressed(data, "3,200,1"), data.size() / 2, out), "cancelled");
  EXPECT_EQ(out.size(), 0u) << "the BWT block wrote before the half-way count";
}

// Damage in LZ77 codes, in a BWT block's data (whose lists the inverse
// walks in pieces) or in the stored SHA-1 fails the block.
TEST_F(BlockDecode, DamageIsReportedNotDelivered) {
  const std::string data = text(300000);
  for (const char* method : {"1", "x2,3c0"}) {
    const std::string intact = compressed(data, method);
    for (size_t at : {intact.size() / 3, intact.size() / 2, intact.size() - 40}) {
      SCOPED_TRACE(std::string(method) + " at " + std::to_string(at));
      std::string block = intact;
      block[at] ^= 0x20;
      std::FILE* f = open_bytes(block);
      ASSERT_NE(f, nullptr);
      qk::Progress p;
      qk::Spool out(dir_);
      EXPECT_THROW(qk::decode_block(f, 0, block.size(), out, p), std::runtime_error);
      std::fclose(f);
    }
  }
}

// Every method our compressor can write (for_each_block_method), and the
// bare levels of archives made before the analysis, each block written as
// the compressor writes it (level 1 through our own LZ77 parse), passes the
// extractor's checks and decodes to its input. Those combined with E8E9
// run as a plain stand-in plus our own E8E9 undo, which must give the same
// bytes. The block is small, so libzpaq gives the texts it expands itself
// block size field 0; the expert texts carry every field up to the largest.
//
// One exception keeps this within seconds: libzpaq's level 5 reads only t
// from "5,R,t" (its model follows the data instead of R), and each of its
// models takes 90 MB to set up. So its blocks for R 0 and 255 must be the
// same, and they stand for the R between.
TEST_F(BlockDecode, EveryMethodOurCompressorWritesDecodesToItsInput) {
  const std::string data = qktest::code_like(3000);
  std::vector<std::string> methods = {"0", "1", "2", "3", "4", "5"};
  qk::for_each_block_method([&](const std::string& m) { methods.push_back(m); });
  for (const std::string& method : methods) {
    const bool level5 = method.compare(0, 2, "5,") == 0;
    if (level5 && method.compare(0, 4, "5,0,") != 0 && method.compare(0, 6, "5,255,") != 0) continue;
    SCOPED_TRACE(method);
    const std::string block = qktest::block_of(data, method);
    if (level5 && method.compare(0, 4, "5,0,") == 0) {
      EXPECT_TRUE(block == qktest::block_of(data, "5,255," + method.substr(4)));
    }
    std::string decoded;
    EXPECT_EQ(decode_all(block, &decoded), "ok");
    EXPECT_TRUE(decoded == data);
  }
}

// A post-processor libzpaq would run happily but our compressor never
// writes is refused before it runs, as a crafted one would be.
TEST_F(BlockDecode, MethodsOutsideTheEnumerationAreRefused) {
  const std::string data = qktest::code_like(3000);
  std::set<std::string> ours;
  qk::for_each_block_method([&](const std::string& m) { ours.insert(m); });
  // Byte-coded LZ77 with a minimum match none of our levels uses, and
  // level 1's LZ77 at a block size field past our largest.
  for (const char* method : {"x0,2,7,0,3,22", "x5,1,4,12,0,17"}) {
    SCOPED_TRACE(method);
    ASSERT_FALSE(ours.count(method));
    std::string decoded;
    EXPECT_EQ(decode_all(qktest::block_of(data, method), &decoded), qk::kUnknownModel);
    EXPECT_EQ(decoded, "");
  }
}

TEST_F(BlockDecode, TheLargestModelOurCompressorBuildsFitsTheMemoryCap) {
  // Level 5 on a 16 MiB block with two periodic models below 256, as the
  // compressor builds it for such data: the most memory any of ours needs.
  const char* method =
      "x4,4w2c0,1010,255i1c256ci1,1,1,1,1,1,2ac0,0,1254,255i1c0,255i1c0,0,1253,255i1c0,254i1"
      "c0,2,0,255i1c0,3,0,0,255i1c0,4,0,0,0,255i1mm16ts19t0";
  qk::ExpertMethod expert;
  ASSERT_TRUE(qk::parse_expert_method(method, expert));
  libzpaq::ZPAQL model, post;
  libzpaq::Compiler(expert.config.c_str(), expert.args, model, post, nullptr);
  EXPECT_GT(model.memory(), qk::kModelMemoryCap / 2);  // the cap is not loose either
  EXPECT_NO_THROW(qk::check_model(model));

  // A lowered cap (the extraction fuzzer's) refuses it until restored.
  qk::limit_model_memory(model.memory() - 1);
  try {
    qk::check_model(model);
    ADD_FAILURE() << "a model over the lowered cap was accepted";
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), qk::ErrorCode::kUnknownModel);
  }
  qk::limit_model_memory(0);
  EXPECT_NO_THROW(qk::check_model(model));
}

TEST_F(BlockDecode, ProgramsAndSizesWeNeverWriteAreRefusedBeforeTheyRun) {
  const std::string data = text(5000);
  struct Case {
    const char* what;
    const char* config;
    const char* comment;
    const char* outcome;
  };
  const Case cases[] = {
      {"ours, by hand", "comp 0 0 0 0 1 0 icm 5 hcomp halt end", "5000", "ok"},
      {"model loops", "comp 0 0 0 0 1 0 icm 5 hcomp a= 3 do a-- a> 0 while halt end", "5000", qk::kUnknownModel},
      {"post-processor not ours", "comp 0 0 0 0 1 0 icm 5 hcomp halt pcomp x ; a> 255 ifnot out endif halt end",
       "5000", qk::kUnknownModel},
      {"more data than recorded", "comp 0 0 0 0 1 0 icm 5 hcomp halt end", "4999",
       "archive block larger than recorded"},
      {"no size recorded", "comp 0 0 0 0 1 0 icm 5 hcomp halt end", "", "archive block size missing"},
      {"size beyond any block", "comp 0 0 0 0 1 0 icm 5 hcomp halt end", "16773121", "archive block too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string decoded;
    EXPECT_EQ(decode_all(hand_made_block(c.config, data, c.comment), &decoded), c.outcome);
    if (std::string(c.outcome) == "ok") {
      EXPECT_TRUE(decoded == data);
    }
    if (std::string(c.outcome) == qk::kUnknownModel) {
      EXPECT_EQ(decoded, "");  // refused before any output
    }
  }
  // hh, the size of the model's H array, sits after the 16-byte locator,
  // level, type and header size; 32 asks for 16 GiB.
  std::string greedy = hand_made_block("comp 0 0 0 0 1 0 icm 5 hcomp halt end", data, "5000");
  greedy[20] = 32;
  EXPECT_EQ(decode_all(greedy), qk::kUnknownModel);
}

TEST(CheckModel, OnlyForwardJumpsToInstructionStartsPass) {
  struct Case {
    const char* what;
    std::vector<uint8_t> hcomp;
    bool passes;
  };
  const uint8_t kJmp = 63, kJt = 39, kLj = 255, kHalt = 56, kSetA = 71;  // kSetA takes one operand byte
  const Case cases[] = {
      {"halt", {kHalt}, true},
      {"jump over an instruction", {kJmp, 1, kHalt, kHalt}, true},
      {"long jump forward", {kLj, 3, 0, kHalt}, true},
      {"jump to itself", {kJmp, 0xFE, kHalt}, false},
      {"conditional jump back", {kSetA, 3, kJt, 0xFC, kHalt}, false},
      {"long jump to itself", {kLj, 0, 0, kHalt}, false},
      {"jump into an operand", {kJmp, 1, kSetA, kHalt, kHalt}, false},
      {"jump past the end", {kJmp, 9, kHalt}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // hsize, hh hm ph pm n=0, end of COMP, HCOMP, end of HCOMP
    std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 0};
    bytes.insert(bytes.end(), c.hcomp.begin(), c.hcomp.end());
    bytes.push_back(0);
    bytes[0] = uint8_t(bytes.size() - 2);
    libzpaq::StringBuffer in;
    in.write(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
    libzpaq::ZPAQL model;
    model.read(&in);
    bool passed = true;
    try {
      qk::check_model(model);
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), qk::kUnknownModel);
      passed = false;
    }
    EXPECT_EQ(passed, c.passes);
  }
}

TEST(E8E9Undo, UndoesLibzpaqsFilterAtEveryPositionUpToTheLastFourBytes) {
  // libzpaq's forward filter, from the end backwards, as the compressor runs it.
  auto forward = [](std::string s) {
    for (int i = int(s.size()) - 5; i >= 0; --i) {
      unsigned char* b = reinterpret_cast<unsigned char*>(&s[0]);
      if ((b[i] & 254) == 0xE8 && ((b[i + 4] + 1) & 254) == 0) {
        unsigned a = (b[i + 1] | b[i + 2] << 8 | b[i + 3] << 16) + unsigned(i);
        b[i + 1] = uint8_t(a);
        b[i + 2] = uint8_t(a >> 8);
        b[i + 3] = uint8_t(a >> 16);
      }
    }
    return s;
  };
  // Overlapping calls, calls in the last five bytes, and a call whose
  // address bytes are themselves E8.
  const std::string inputs[] = {
      std::string("\xE8\x01\x02\x03\x00\xE9\xFF\xFF\xFF\xFFzz", 11),
      std::string("\xE8\xE8\xE8\xE8\x00\xFF\x00", 7),
      std::string("abc\xE8\x10\x20\x30\x00", 8),
      std::string("abcd\xE8\x10\x20\x30\x00", 9),
      std::string("\xE8\x00", 2),
      std::string(),
  };
  for (const std::string& in : inputs) {
    std::string filtered = forward(in), undone;
    qk::E8E9Undo undo;
    for (char c : filtered) undo.put(uint8_t(c), [&](unsigned char b) { undone.push_back(char(b)); });
    undo.finish([&](unsigned char b) { undone.push_back(char(b)); });
    EXPECT_EQ(undone, in);
  }
}

}  // namespace
