// The block pipeline: the stream comes back whole whatever the worker count,
// blocks are cut where planned, progress follows compression rather than
// reading (block_input_test.cpp follows it inside a block), and failures and cancellations end the run with every worker
// joined.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <libzpaq.h>

#include "compress/block_pipeline.h"
#include "engine/progress.h"
#include "temp_dir.h"

namespace {

using qktest::pattern_bytes;

std::string words(size_t n, uint32_t seed) {
  static const char* const vocab[] = {"tar", "block", "the", "worker", "quokka", "of", "stream"};
  std::string s;
  for (uint32_t x = seed; s.size() < n;) {
    x = x * 1103515245u + 12345u;
    s += vocab[(x >> 16) % 7];
    s += ' ';
  }
  s.resize(n);
  return s;
}

// Delivers a string as the Producer does: short only at the end, each byte
// counted into `done` as it is delivered. Records `done` as seen at every
// call, and can fail or cancel once `trip_at` bytes are out.
class StringReader : public libzpaq::Reader {
 public:
  enum Trip { kNone, kCancel, kCancelAndGoOn, kFail };
  StringReader(const std::string& s, qk::Progress& p, Trip trip = kNone, size_t trip_at = 0)
      : s_(s), progress_(p), trip_(trip), trip_at_(trip_at) {}
  int get() override {
    char c;
    return read(&c, 1) == 1 ? (unsigned char)c : -1;
  }
  int read(char* buf, int n) override {
    uint64_t done_at_start = progress_.done.load();
    seen.push_back({pos_, done_at_start, done_at_start});
    if (pos_ == hold_until_paid_at) {
      // Stays in the read until someone else has added to `done` (or 20 s).
      for (int i = 0; i < 4000 && progress_.done.load() == done_at_start; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    seen.back().done_at_end = progress_.done.load();
    if (trip_ != kNone && pos_ >= trip_at_) {
      if (trip_ == kFail) throw std::runtime_error("read failed: input");
      progress_.cancel.store(true);
      if (trip_ == kCancel) qk::check_cancel(progress_);
    }
    size_t k = s_.size() - pos_ < size_t(n) ? s_.size() - pos_ : size_t(n);
    s_.copy(buf, k, pos_);
    pos_ += k;
    progress_.done.fetch_add(k);
    return int(k);
  }
  struct Seen {
    size_t pos;
    uint64_t done;         // as the read starts
    uint64_t done_at_end;  // before the read counts its own bytes
  };
  std::vector<Seen> seen;
  size_t hold_until_paid_at = ~size_t(0);  // the read starting there waits for a payment

 private:
  const std::string& s_;
  qk::Progress& progress_;
  Trip trip_;
  size_t trip_at_;
  size_t pos_ = 0;
};

struct Decoded {
  std::string data;
  std::vector<std::string> names;  // file name of each block's segment
};

Decoded decode(const std::string& archive) {
  Decoded d;
  qktest::StringIn in(archive);
  qktest::StringOut out;
  libzpaq::Decompresser dec;
  dec.setInput(&in);
  while (dec.findBlock()) {
    qktest::StringOut name;
    while (dec.findFilename(&name)) {
      dec.readComment(nullptr);
      dec.setOutput(&out);
      dec.decompress();
      dec.readSegmentEnd();
    }
    d.names.push_back(name.s);
  }
  d.data = out.s;
  return d;
}

class BlockPipelineTest : public qktest::TempDirTest {
 protected:
  // Runs the pipeline into a file and returns the file's bytes.
  std::string run(libzpaq::Reader& in, qk::Progress& p, int level, int workers,
                  uint64_t block_length, uint64_t* tar_size = nullptr) {
    std::string out_path = path("out");
    std::FILE* f = std::fopen(out_path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    qk::BlockSettings s;
    s.level = level;
    s.workers = workers;
    s.block_length = block_length;
    s.file_name = "root";
    s.temp_dir = dir_;
    try {
      uint64_t z = qk::compress_blocks(in, f, s, p);
      if (tar_size) *tar_size = z;
    } catch (...) {
      std::fclose(f);
      throw;
    }
    EXPECT_EQ(std::fclose(f), 0);
    return qktest::read_file(out_path);
  }
};

TEST_F(BlockPipelineTest, StreamComesBackInOrderWhateverTheWorkerCount) {
  const std::string data = words(300000, 1) + pattern_bytes(250000, 2) + words(155000, 3);
  for (int workers : {1, 2, 3, 8}) {
    qk::Progress p;
    StringReader in(data, p);
    uint64_t tar_size = 0;
    Decoded d = decode(run(in, p, 2, workers, 100000, &tar_size));
    EXPECT_EQ(tar_size, data.size()) << workers;
    EXPECT_TRUE(d.data == data) << workers << " workers: stream differs";
    // 705,000 bytes in blocks of 100,000: the 5,000-byte tail is within
    // the slack (a sixteenth of a block) and joins the seventh block.
    std::vector<std::string> names(7);
    names[0] = "root";
    EXPECT_EQ(d.names, names) << workers;
    EXPECT_EQ(p.done.load(), data.size()) << workers;
  }
}

TEST_F(BlockPipelineTest, TailWithinTheSlackJoinsTheLastBlock) {
  struct Case {
    size_t size;
    size_t blocks;
  };
  // Blocks of 160,000 bytes take up to 10,000 more at the end.
  const Case cases[] = {{1, 1},           {160000, 1},     {170000, 1}, {170001, 2},
                        {320000, 2},      {330000, 2},     {330001, 3}};
  for (const Case& c : cases) {
    for (int workers : {1, 2}) {
      const std::string data = words(c.size, 4);
      qk::Progress p;
      StringReader in(data, p);
      Decoded d = decode(run(in, p, 1, workers, 160000));
      EXPECT_EQ(d.names.size(), c.blocks) << c.size << " bytes, " << workers << " workers";
      EXPECT_TRUE(d.data == data) << c.size;
    }
  }
}

TEST_F(BlockPipelineTest, EmptyInputWritesNoBlock) {
  const std::string empty;
  for (int workers : {1, 2}) {
    qk::Progress p;
    StringReader in(empty, p);
    EXPECT_EQ(run(in, p, 4, workers, qk::kMaxBlockLength), "") << workers;
  }
}

TEST_F(BlockPipelineTest, ProgressNeverRunsAheadOfCompression) {
  // Of what the reader counts, only one part in kReadShare shows while a
  // block is read; the rest waits for the compressor. So while block k is
  // being read, done is at most the bytes of the blocks before it plus that
  // share of the bytes read since, it grows with every read, and the bar
  // is not full before the end.
  const std::string data = words(230000, 5) + pattern_bytes(200000, 6);
  const uint64_t length = 100000;
  for (int level : {1, 4}) {  // LZ77, which reads no bytes back; context mixing, which does
    for (int workers : {1, 2}) {
      qk::Progress p;
      StringReader in(data, p);
      run(in, p, level, workers, length);
      for (size_t i = 0; i < in.seen.size(); ++i) {
        const StringReader::Seen& s = in.seen[i];
        uint64_t block_start = s.pos / length * length;
        EXPECT_LE(s.done, block_start + (s.pos - block_start) / qk::kReadShare)
            << "read at " << s.pos << ", " << workers << " workers";
        EXPECT_LT(s.done, data.size());
        if (i > 0 && s.pos - in.seen[i - 1].pos >= qk::kReadShare) {
          EXPECT_GT(s.done, in.seen[i - 1].done) << "reading did not move, at " << s.pos;
        }
        // On one thread, blocks are compressed as soon as they are read: the
        // bar lags by at most the block before (while the look past a
        // block's end decides where it stops), never stalls full.
        if (workers == 1) {
          EXPECT_GE(s.done + length, block_start) << "read at " << s.pos;
        }
      }
      EXPECT_EQ(p.done.load(), data.size()) << "level " << level << ", " << workers << " workers";
    }
  }
}

TEST_F(BlockPipelineTest, PaymentsDuringAReadAreNotTakenBack) {
  // A worker pays into `done` while the reader is in the middle of a read
  // that counts into it too (a slow disk, a member being inflated). Taking
  // that payment for input would pull `done` back down after the read,
  // and the window would restart its speed and time left. The first read
  // of the second block lasts until the worker compressing the first one
  // (level 5, context mixing, which reads the block back) has paid.
  const std::string data = words(300000, 7);
  const uint64_t length = 150000;  // over two pay steps: the worker pays before the block ends
  qk::Progress p;
  StringReader in(data, p);
  in.hold_until_paid_at = length + length / 16 + 1;  // past the look beyond block 0's end
  run(in, p, 5, 2, length);
  bool held = false;
  for (size_t i = 1; i < in.seen.size(); ++i) {
    const StringReader::Seen& before = in.seen[i - 1];
    held = held || before.done_at_end > before.done;
    EXPECT_GE(in.seen[i].done, before.done_at_end) << "done fell after the read at " << before.pos;
  }
  EXPECT_TRUE(held) << "no payment came during a read";
  EXPECT_EQ(p.done.load(), data.size());
}

TEST_F(BlockPipelineTest, ReadFailureAndCancellationEndTheRun) {
  const std::string data = words(600000, 7);
  for (int workers : {1, 2, 4}) {
    {
      qk::Progress p;
      StringReader in(data, p, StringReader::kFail, 250000);
      try {
        run(in, p, 1, workers, 100000);
        ADD_FAILURE() << "no failure, " << workers << " workers";
      } catch (const qk::Cancelled&) {
        ADD_FAILURE() << "failure reported as a cancellation";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "read failed: input");
      }
    }
    {
      qk::Progress p;
      StringReader in(data, p, StringReader::kCancel, 250000);
      EXPECT_THROW(run(in, p, 1, workers, 100000), qk::Cancelled) << workers;
    }
  }
}

TEST_F(BlockPipelineTest, CancellationDuringCompressionEndsTheRunAsCancelled) {
  // The flag goes up with the last read, after the last reading check: the
  // compression's output is the cancellation point, on this thread and in
  // the pool.
  const std::string data = words(300000, 8);
  for (int workers : {1, 2}) {
    qk::Progress p;
    StringReader in(data, p, StringReader::kCancelAndGoOn, data.size());
    EXPECT_THROW(run(in, p, 2, workers, 100000), qk::Cancelled) << workers;
  }
}

TEST_F(BlockPipelineTest, ArchiveWriteFailureIsReported) {
  const std::string data = words(300000, 9);
  std::string ro = path("ro");
  qktest::write_file(ro, "x");
  for (int workers : {1, 2}) {
    qk::Progress p;
    qktest::StringIn in(data);
    std::FILE* f = std::fopen(ro.c_str(), "rb");  // every write fails
    ASSERT_NE(f, nullptr);
    qk::BlockSettings s;
    s.workers = workers;
    s.block_length = 100000;
    s.temp_dir = dir_;
    s.archive_path = ro;
    try {
      qk::compress_blocks(in, f, s, p);
      // stdio may buffer the bytes and fail only at the flush.
      EXPECT_NE(std::fflush(f), 0) << workers;
    } catch (const std::runtime_error& e) {
      // The message names the archive and the reason.
      EXPECT_EQ(std::string(e.what()), "write failed: " + ro + " (Bad file descriptor)")
          << workers;
    }
    std::fclose(f);
  }
}

TEST_F(BlockPipelineTest, RandomDataIsStoredAndTextCompressedAtEveryLevel) {
  const std::string noise = pattern_bytes(50000, 10);
  const std::string text = words(50000, 11);
  for (int level = 1; level <= 5; ++level) {
    qk::Progress p;
    qktest::StringIn noise_in(noise), text_in(text);
    size_t noise_out = run(noise_in, p, level, 1, qk::kMaxBlockLength).size();
    size_t text_out = run(text_in, p, level, 1, qk::kMaxBlockLength).size();
    // Levels 1 to 4 store it (a header and the checksum on top); level 5
    // always models, which costs a little more.
    EXPECT_LE(noise_out, level < 5 ? noise.size() + 200 : noise.size() + noise.size() / 50)
        << "level " << level;
    EXPECT_LE(text_out, text.size() / 3) << "level " << level;
  }
}

TEST_F(BlockPipelineTest, RandomRunInsideABlockIsStoredAsABlockOfItsOwn) {
  // Text around 600 KB of random bytes: above level 1 the random bytes
  // become a ZPAQ block of their own, stored, while the text keeps its
  // model; the stream comes back whole either way.
  const std::string text = words(150000, 12);
  const std::string noise = pattern_bytes(600000, 13);
  const std::string input = text + noise + text;
  for (int level = 1; level <= 5; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    qk::Progress p;
    qktest::StringIn in(input);
    const std::string archive = run(in, p, level, 1, qk::kMaxBlockLength);
    const Decoded d = decode(archive);
    EXPECT_TRUE(d.data == input);
    EXPECT_EQ(d.names.size(), level == 1 ? 1u : 3u);
    if (level >= 2) {
      // Stored: the random bytes cost their own size, the text far less.
      EXPECT_LE(archive.size(), noise.size() + text.size() / 2);
    }
  }
}

TEST(BlockLength, PlannedFromInputSizeAndWorkers) {
  const uint64_t MiB = 1 << 20, max = qk::kMaxBlockLength;
  struct Case {
    uint64_t input;
    int workers;
    uint64_t length;
  };
  const Case cases[] = {
      {0, 2, max},
      {4 * MiB - 1, 16, max},             // small inputs: one stream
      {1ull << 30, 1, max},               // one worker: libzpaq's blocks
      {10 * MiB, 16, 3495254},            // ceil(10 MiB / 3): 4 MiB units
      {8 * MiB, 2, 4 * MiB},
      {2 * max, 2, max},                  // exactly one round of full blocks
      {2 * max + 1, 2, (2 * max + 1 + 3) / 4},  // two rounds, not 2 + a scrap
      {1ull << 30, 2, ((1ull << 30) + 65) / 66},
  };
  for (const Case& c : cases) {
    uint64_t got = qk::block_length_for(c.input, c.workers);
    EXPECT_EQ(got, c.length) << c.input << " bytes, " << c.workers << " workers";
    EXPECT_LE(got, max);
  }
}

}  // namespace
