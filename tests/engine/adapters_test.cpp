// Stream adapters: counting and cancellation per call, range limits, write
// failures, and a whole compress / decompress cycle through libzpaq.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "engine/container.h"
#include "engine/progress.h"
#include "engine/spool.h"
#include "engine/tar.h"
#include "tar_recorder.h"
#include "temp_dir.h"

namespace {

using qktest::pattern_bytes;

// Fixture that records every FILE* opened through open_with in files_, so TearDown can close them;
// a test that closes one of these itself would close it twice.
class AdaptersTest : public qktest::TempDirTest {
 protected:
  // Writes `bytes` to a new file and opens it for reading.
  std::FILE* open_with(const std::string& name, const std::string& bytes) {
    std::string p = path(name);
    qktest::write_file(p, bytes);
    std::FILE* f = std::fopen(p.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    // Remembered here even when fopen failed, so TearDown closes whatever this returned.
    files_.push_back(f);
    return f;
  }
  void TearDown() override {
    // The files are closed before TempDirTest's own teardown runs.
    for (std::FILE* f : files_) std::fclose(f);
    qktest::TempDirTest::TearDown();
  }
  std::vector<std::FILE*> files_;
};

// Copies the whole spool with a single read_at from offset 0; the EXPECT turns a short read into a
// test failure instead of trailing NULs in the result.
std::string spool_bytes(const qk::Spool& s) {
  std::string out(s.size(), '\0');
  // An empty spool skips the read, and the result is just an empty string.
  if (!out.empty()) {
    EXPECT_EQ(s.read_at(0, &out[0], out.size()), out.size());
  }
  return out;
}

// Expects `fn` to raise qk::Cancelled.
template <class Fn>
void expect_cancelled(Fn fn) {
  // Any exception other than qk::Cancelled leaves this helper and fails the test through gtest;
  // returning normally is a failure as well.
  try {
    fn();
    ADD_FAILURE() << "no qk::Cancelled";
  } catch (const qk::Cancelled& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
}

// --------------------------------------------------------------- readers --

TEST_F(AdaptersTest, ExhaustedReadersIgnoreCancel) {
  const std::string bytes = pattern_bytes(100, 1);
  std::FILE* f = open_with("in", bytes);
  qk::Progress p;

  {  // nothing to deliver from the start
    p.cancel = true;
    char buf[16];
    // A zero-length range has nothing to deliver, so read returns 0 and get returns -1 even though
    // cancel is already set; ftell staying at 0 shows the file was never read.
    qk::RangeIn r(f, 0, p);
    EXPECT_EQ(r.read(buf, sizeof buf), 0);
    EXPECT_EQ(r.get(), -1);
    EXPECT_EQ(std::ftell(f), 0) << "an exhausted range touched the file";
  }
  {  // used up, then cancelled
    // A fresh Progress, so the first read of this range runs without a cancel.
    qk::Progress q;
    char buf[64];
    // The range is 40 bytes of a 100-byte file, so a 64-byte read returns only 40; once used up,
    // the range reports its end instead of the cancellation.
    qk::RangeIn r(f, 40, q);
    EXPECT_EQ(r.read(buf, 64), 40);
    q.cancel = true;
    EXPECT_EQ(r.read(buf, 64), 0);
    EXPECT_EQ(r.get(), -1);
  }
}

TEST_F(AdaptersTest, RangeStopsAtItsEnd) {
  const std::string bytes = pattern_bytes(1000, 2);
  qk::Progress p;
  // By read() in pieces that do not divide the range, and by get().
  for (int by_get = 0; by_get < 2; ++by_get) {
    std::FILE* f = open_with("range" + std::to_string(by_get), bytes);
    // The range starts at offset 100 and spans 333 bytes, so it ends at file position 433.
    ASSERT_EQ(std::fseek(f, 100, SEEK_SET), 0);
    qk::RangeIn r(f, 333, p);
    std::string got;
    if (by_get) {
      int c;
      while ((c = r.get()) != -1) got += char(c);
    } else {
      // 333 is six full 50-byte pieces plus 33, so the last read() is a short one.
      char buf[50];
      int n;
      while ((n = r.read(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, bytes.substr(100, 333));
    EXPECT_EQ(r.left(), 0u);
    EXPECT_EQ(std::ftell(f), 433) << "read past the range";
  }
  // Both passes share p, and nothing they read was counted.
  EXPECT_EQ(p.done.load(), 0u);  // RangeIn does not count

  // A range running past the end of the file ends with the file.
  std::FILE* f = open_with("short", bytes.substr(0, 10));
  // The file holds 10 bytes but the range asks for 50: the first read returns the 10, and the next
  // returns 0 with no error.
  qk::RangeIn r(f, 50, p);
  char buf[64];
  EXPECT_EQ(r.read(buf, 64), 10);
  EXPECT_EQ(r.read(buf, 64), 0);
}

TEST_F(AdaptersTest, FileInReadsToTheEndOfTheFile) {
  const std::string bytes = pattern_bytes(300, 3);
  std::FILE* f = open_with("in", bytes);
  qk::Progress p;
  qk::FileIn in(f, p);
  std::string got;
  char buf[128];
  // get returns 0..255, so the byte is compared as unsigned char; pattern bytes above 127 would
  // otherwise compare as negative.
  EXPECT_EQ(in.get(), (unsigned char)bytes[0]);
  got += bytes[0];
  int n;
  while ((n = in.read(buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(p.done.load(), 0u);
}

// With cancel set from the start, each call still moves the data before it throws: FileIn's read
// of 10 leaves the file at 10 with buf filled, and get moves it to 11.
TEST_F(AdaptersTest, CancelledReadsStillConsumeTheirBytes) {
  const std::string bytes = pattern_bytes(200, 4);
  qk::Progress p;
  p.cancel = true;
  char buf[32] = {};

  std::FILE* f1 = open_with("a", bytes);
  qk::FileIn fi(f1, p);
  expect_cancelled([&] { fi.read(buf, 10); });
  EXPECT_EQ(std::ftell(f1), 10);
  EXPECT_EQ(0, std::memcmp(buf, bytes.data(), 10));
  expect_cancelled([&] { fi.get(); });
  EXPECT_EQ(std::ftell(f1), 11);

  std::FILE* f2 = open_with("b", bytes);
  qk::RangeIn ri(f2, 50, p);
  expect_cancelled([&] { ri.read(buf, 20); });
  // RangeIn counts down in the same way: 50 less 20 leaves 30, and the get after it leaves 29.
  EXPECT_EQ(ri.left(), 30u);
  expect_cancelled([&] { ri.get(); });
  EXPECT_EQ(ri.left(), 29u);
}

// --------------------------------------------------------------- writers --

TEST_F(AdaptersTest, FileOutWritesBeforeItReportsTheCancellation) {
  const std::string p_out = path("out");
  std::FILE* f = std::fopen(p_out.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  qk::Progress p;
  qk::FileOut out(f, p);
  // Written before the cancel, so this is the one call expected to return normally.
  out.write("plain", 5);
  p.cancel = true;
  expect_cancelled([&] { out.write("-cancelled", 10); });
  expect_cancelled([&] { out.put('!'); });
  ASSERT_EQ(std::fclose(f), 0);
  std::FILE* r = std::fopen(p_out.c_str(), "rb");
  ASSERT_NE(r, nullptr);
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf, r);
  std::fclose(r);
  // All three writes reached the file, so each cancelled call wrote its bytes before it threw.
  EXPECT_EQ(std::string(buf, n), "plain-cancelled!");
  EXPECT_EQ(p.done.load(), 0u);  // FileOut does not count
}

TEST(Adapters, FailedWriteIsAFailureNotACancellation) {
  // Writes to /dev/full fail with ENOSPC.
  std::FILE* f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr) << "/dev/full is needed for this test";
  std::setvbuf(f, nullptr, _IONBF, 0);  // fail now, not at a later flush
  for (bool cancel : {false, true}) {
    qk::Progress p;
    p.cancel = cancel;
    // The name given here appears in the error message checked below.
    qk::FileOut out(f, p, "/dev/full");
    for (int by_put = 0; by_put < 2; ++by_put) {
      try {
        if (by_put) out.put('x'); else out.write("abcdef", 6);
        ADD_FAILURE() << "the write to a full device succeeded";
      } catch (const qk::Cancelled&) {
        ADD_FAILURE() << "reported the cancellation instead of the failure";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "write failed: /dev/full (No space left on device)");
      }
      // Resets the stream's error flag, so each attempt, and the second FileOut on the same FILE,
      // starts from a clean state.
      std::clearerr(f);
    }
  }
  std::fclose(f);
}

TEST_F(AdaptersTest, SpoolOutNeverCountsAndChecksAfterAppending) {
  qk::Spool plain(dir_);
  qk::Progress p;
  qk::SpoolOut so(plain, p);

  so.write("abc", 3);
  so.put('d');
  EXPECT_EQ(p.done.load(), 0u);  // SpoolOut never counts

  p.cancel = true;
  // A block's compressed bytes arrive through put() alone, so puts are
  // cancellation points too; the byte is stored before the check.
  expect_cancelled([&] { so.put('!'); });
  // write behaves like put: "xy" is appended before the check throws, which gives "abcd!xy".
  expect_cancelled([&] { so.write("xy", 2); });
  EXPECT_EQ(p.done.load(), 0u);
  EXPECT_EQ(spool_bytes(plain), "abcd!xy");
}

// ---------------------------------------------------- libzpaq round trip --

struct WantMember {
  // A tar type flag: '0' for a file, '5' for a directory, '2' for a symlink and 'g' as built
  // below. Directory names carry a trailing slash.
  char type;
  std::string name, link, data;
};

// Feeds everything libzpaq writes to a tar parser.
struct ParserOut : libzpaq::Writer {
  // Adapts libzpaq's Writer to TarParser: put sends its single byte as a one-byte push.
  explicit ParserOut(qk::TarParser& p) : parser(p) {}
  void put(int c) override {
    char b = char(c);
    parser.push(&b, 1);
  }
  void write(const char* buf, int n) override { parser.push(buf, size_t(n)); }
  qk::TarParser& parser;
};

// A tar stream, and what it holds.
void build_tar(std::string& tar, std::vector<WantMember>& want) {
  qk::TarWriter w([&](const unsigned char* b, size_t n) { tar.append(reinterpret_cast<const char*>(b), n); });
  // Each file member is a header, its data and finish_member, and one expected entry is recorded
  // to match.
  auto file = [&](const std::string& name, const std::string& data) {
    w.file_header(name, data.size(), 0644, 1600000000);
    w.write_data(data.data(), data.size());
    w.finish_member();
    want.push_back({'0', name, "", data});
  };
  w.directory_header("root", 0755, 1600000000);
  want.push_back({'5', "root/", "", ""});
  std::string text;
  // 4000 numbered lines of repetitive text: data that compresses well, next to the 300000 noise
  // bytes below.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i) + " of some text\n";
  file("root/text.txt", text);
  file("root/noise.bin", pattern_bytes(300000, 31));
  file("root/empty", "");
  // A 155-character name, longer than tar's 100-byte name field.
  file("root/" + std::string(150, 'n'), "long name");
  w.symlink_header("root/link", "text.txt", 1600000000);
  want.push_back({'2', "root/link", "text.txt", ""});
  // A member of type 'g' with a 9-byte payload written through the generic header call.
  w.header("root/packed.png", 'g', 9, 0644, 1600000000, "");
  w.write_data("xf-record", 9);
  w.finish_member();
  want.push_back({'g', "root/packed.png", "", "xf-record"});
  w.end();
}

void expect_parsed(const qktest::Recorder& r, const std::vector<WantMember>& want) {
  // The members must match want one for one and in order, and each must have ends equal to 1.
  EXPECT_TRUE(r.parser.done());
  ASSERT_EQ(r.members.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(r.members[i].entry.type, want[i].type);
    EXPECT_EQ(r.members[i].entry.name, want[i].name);
    EXPECT_EQ(r.members[i].entry.link, want[i].link);
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print the large payloads.
    EXPECT_TRUE(r.members[i].data == want[i].data);
    EXPECT_EQ(r.members[i].ends, 1);
  }
}

class ZpaqRoundTrip : public AdaptersTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ZpaqRoundTrip, TarThroughLibzpaqAndBack) {
  std::string tar;
  std::vector<WantMember> want;
  build_tar(tar, want);

  qk::Progress p;
  qk::Spool packed(dir_);
  {
    qktest::StringIn in(tar);
    qk::SpoolOut out(packed, p);
    // Compresses the tar with the method under test, "1" or "2" as instantiated below, into the
    // spool; the final true asks libzpaq to store a SHA-1 of the data.
    libzpaq::compress(&in, &out, GetParam(), "root", nullptr, true);
  }
  EXPECT_EQ(p.done.load(), 0u);  // SpoolOut leaves the counting to the reader
  const std::string zpaq = spool_bytes(packed);
  // At least a signature's worth of bytes must exist before is_block_start may look at them.
  ASSERT_GE(zpaq.size(), qk::kBlockSigSize);
  EXPECT_TRUE(qk::is_block_start(reinterpret_cast<const unsigned char*>(zpaq.data())));
  EXPECT_LT(zpaq.size(), tar.size());

  // As an archive file: header, blocks, and a few bytes after them.
  qk::ArcHeader h;
  h.tar_size = tar.size();
  unsigned char head[qk::kHeaderSize];
  // The archive file is the encoded header, the single block, and then the trailing text.
  qk::encode_header(h, head);
  const std::string trailing = "trailing bytes outside the range";
  std::FILE* f = open_with("a.zpaq", std::string(reinterpret_cast<char*>(head), sizeof head) +
                                         zpaq + trailing);
  // Exactly one block is found, right after the header; the trailing bytes do not look like a
  // second block.
  EXPECT_EQ(qk::find_block_starts(f), std::vector<uint64_t>{qk::kHeaderSize});

  {  // the whole file after the header into the parser
    ASSERT_EQ(std::fseek(f, long(qk::kHeaderSize), SEEK_SET), 0);
    qk::Progress q;
    qktest::Recorder r;
    qk::FileIn in(f, q);
    ParserOut out(r.parser);
    // The trailing bytes after the block reach libzpaq here too, and the parsed members must still
    // match.
    libzpaq::decompress(&in, &out);
    expect_parsed(r, want);
    EXPECT_EQ(q.done.load(), 0u);  // FileIn does not count
  }
  {  // one block's range into a spool, and no byte past the range read
    ASSERT_EQ(std::fseek(f, long(qk::kHeaderSize), SEEK_SET), 0);
    qk::Progress q;
    qk::Spool decoded(dir_);
    // Limits reading to the block's own bytes; after decoding, left() being 0 and ftell sitting at
    // the block's end show that the trailing text was never read.
    qk::RangeIn in(f, zpaq.size(), q);
    qk::SpoolOut out(decoded, q);
    libzpaq::decompress(&in, &out);
    EXPECT_EQ(in.left(), 0u);
    EXPECT_EQ(std::ftell(f), long(qk::kHeaderSize + zpaq.size()));
    EXPECT_TRUE(spool_bytes(decoded) == tar);

    qktest::Recorder r;
    r.parser.push(spool_bytes(decoded).data(), decoded.size());
    expect_parsed(r, want);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ZpaqRoundTrip, ::testing::Values("1", "2"));

TEST_F(AdaptersTest, CancellationPassesThroughLibzpaq) {
  std::string tar;
  std::vector<WantMember> want;
  build_tar(tar, want);
  qk::Spool packed(dir_);
  qk::Progress p;
  p.cancel = true;
  qktest::StringIn in(tar);
  qk::SpoolOut out(packed, p);
  // The cancel is already set, so SpoolOut's first check throws, and the exception comes out of
  // libzpaq::compress unchanged as qk::Cancelled.
  expect_cancelled([&] { libzpaq::compress(&in, &out, "1", "root", nullptr, true); });
}

TEST_F(AdaptersTest, LibzpaqErrorsArriveAsRuntimeErrors) {
  // A real block to damage.
  std::string tar;
  std::vector<WantMember> want;
  build_tar(tar, want);
  const std::string block = qktest::block_of(tar, "1");
  ASSERT_TRUE(qk::is_block_start(reinterpret_cast<const unsigned char*>(block.data())));
  // The first 16 bytes of a real block; each damaged case below keeps them, so libzpaq recognises
  // a block start and then fails inside the block.
  const std::string tag = block.substr(0, 16);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"tag, then an unknown level", tag + "\x07\x01" + pattern_bytes(200, 1)},
      {"tag, then an unknown block type", tag + "\x01\x09" + pattern_bytes(200, 2)},
      {"tag and signature, then noise", tag + "\x01\x01" + pattern_bytes(5000, 3)},
      {"block cut short", block.substr(0, block.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qktest::Recorder r;
    qktest::StringIn in(c.bytes);
    ParserOut out(r.parser);
    try {
      libzpaq::decompress(&in, &out);
      ADD_FAILURE() << "decompressed without an error";
    } catch (const qk::Cancelled&) {
      ADD_FAILURE() << "a damaged block reported a cancellation";
    } catch (const std::runtime_error& e) {
      // A damaged block must raise a runtime_error with a non-empty message; a qk::Cancelled is
      // caught first and counts as a test failure.
      EXPECT_STRNE(e.what(), "");
    }
  }
}

}  // namespace
