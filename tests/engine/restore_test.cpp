// Transformed members (type 'g'): the record reader, its errors, and the
// restore through a temporary beside the member (name + ".qktmp" + six
// random characters) that must leave no trace when it fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bytes.h"
#include "extractor_fixture.h"

namespace extractor_test {
namespace {

std::string record(uint8_t kind, const std::string& meta, const std::string& payload,
                   uint64_t meta_len) {
  std::string r = "QKTR";
  r += char(kind);
  qk::append_le(r, 987654321, 8);  // source size: carried, never compared
  qk::append_le(r, meta_len, 8);
  return r + meta + payload;
}
std::string record(uint8_t kind, const std::string& meta, const std::string& payload) {
  return record(kind, meta, payload, meta.size());
}

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// What the stand-in inverse was handed, and a rebuild it derives from that.
struct Seen {
  int calls = 0;
  uint8_t kind = 0;
  std::string meta, payload, spool_dir;
};

class RestoreTest : public ExtractorTest {
 protected:
  std::unique_ptr<qk::Extractor> make_recording(Seen& seen) {
    auto x = make();
    x->inverse = [&seen](uint8_t kind, const unsigned char* meta, uint64_t meta_len, qk::Src& src,
                         const qk::ByteSink& sink, const std::string& spool_dir, qk::Progress&,
                         bool*) {
      ++seen.calls;
      seen.kind = kind;
      seen.meta.assign(reinterpret_cast<const char*>(meta), size_t(meta_len));
      seen.spool_dir = spool_dir;
      seen.payload.clear();
      unsigned char buf[7];
      while (size_t n = src.next(buf, sizeof buf)) seen.payload.append(reinterpret_cast<char*>(buf), n);
      std::string out = "rebuilt[" + seen.payload + "]";
      sink(bytes(out), out.size());
    };
    return x;
  }

  // Feeds `data` as one 'g' member in pieces of `piece` bytes (0: whole).
  void feed_pieces(qk::Extractor& x, const std::string& name, const std::string& data,
                   size_t piece, uint32_t mode = 0640, int64_t mtime = 31337) {
    ASSERT_TRUE(x.on_entry(entry('g', name, mode, mtime)));
    for (size_t i = 0; i < data.size(); i += piece ? piece : data.size())
      x.on_data(bytes(data) + i, std::min(data.size() - i, piece ? piece : data.size()));
    x.on_end();
  }
};

TEST_F(RestoreTest, RecordSplitAnywhereRestoresTheSameFile) {
  const std::string meta("metadata\0with nul", 17), payload = "the payload bytes";
  const std::string rec = record(3, meta, payload);
  std::vector<std::vector<size_t>> cuts = {{}, {1}, {3}, {4}, {5}, {12}, {20}, {21}, {22}};
  for (size_t i = 1; i < rec.size(); ++i) cuts.push_back({i});
  std::vector<size_t> each;
  for (size_t i = 1; i < rec.size(); ++i) each.push_back(i);
  cuts.push_back(each);  // one byte at a time

  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.empty() ? 0 : cut.front());
    put_file(at("z.png"), "previous content");
    Seen seen;
    auto x = make_recording(seen);
    ASSERT_TRUE(x->on_entry(entry('g', "z.png", 04750, 31337)));
    size_t from = 0;
    for (size_t c : cut) {
      x->on_data(bytes(rec) + from, c - from);
      from = c;
    }
    x->on_data(bytes(rec) + from, rec.size() - from);
    x->on_end();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.kind, 3);
    EXPECT_EQ(seen.meta, meta);
    EXPECT_EQ(seen.payload, payload);
    EXPECT_EQ(seen.spool_dir, root_);
    EXPECT_EQ(read_file(at("z.png")), "rebuilt[" + payload + "]");
    struct stat st = lstat_of(at("z.png"));
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_EQ(st.st_mtime, 31337);
    EXPECT_EQ(names_in(dst_), std::vector<std::string>{"z.png"});  // no temporary left
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(RestoreTest, LinkAtTheMemberPathIsReplacedNotFollowed) {
  put_file(outside_ + "/victim", "untouched");
  ASSERT_EQ(::symlink((outside_ + "/victim").c_str(), at("m.gz").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/tmpvictim").c_str(), at("m.gz.qktmp").c_str()), 0);
  Seen seen;
  auto x = make_recording(seen);
  feed_pieces(*x, "m.gz", record(2, "M", "P"), 0);
  EXPECT_TRUE(S_ISREG(lstat_of(at("m.gz")).st_mode));
  EXPECT_EQ(read_file(at("m.gz")), "rebuilt[P]");
  EXPECT_EQ(read_file(outside_ + "/victim"), "untouched");
  EXPECT_EQ(names_in(outside_), std::vector<std::string>{"victim"});
  // A link under the name earlier versions used for the temporary is
  // someone else's entry: neither followed nor removed.
  EXPECT_TRUE(is_link(at("m.gz.qktmp")));
}

TEST_F(RestoreTest, EmptyPayloadReachesTheInverseAsAnEmptySource) {
  Seen seen;
  auto x = make_recording(seen);
  feed_pieces(*x, "e.zip", record(1, "fixed part", ""), 0);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.meta, "fixed part");
  EXPECT_EQ(seen.payload, "");
  EXPECT_EQ(read_file(at("e.zip")), "rebuilt[]");
}

// Malformed records, fed one byte at a time: `at_byte` is the index of the
// byte whose arrival must fail (npos: the data is taken and the end fails).
TEST_F(RestoreTest, MalformedRecordsFailAtTheRightMoment) {
  const size_t npos = std::string::npos;
  const std::string full = dst_ + "/r.bin";
  struct Case {
    const char* what;
    std::string data;
    size_t at_byte;
    std::string message;
  } cases[] = {
      {"wrong magic", "QKTX" + std::string(30, 'x'), 3, "bad transform magic in " + full},
      {"metadata too long", record(1, "", "", 268435457) + "m", 20, "bad transform metadata"},
      {"no metadata, payload", record(1, "", "p", 0), 20, "bad transform metadata"},
      {"no metadata, nothing else", record(1, "", "", 0), 20, "bad transform metadata"},
      {"empty member", "", npos, "truncated transformed member " + full},
      {"inside the magic", "QKT", npos, "truncated transformed member " + full},
      {"inside the head", record(1, "meta", "").substr(0, 13), npos,
       "truncated transformed member " + full},
      {"inside the metadata", record(1, "meta", "").substr(0, 23), npos,
       "truncated transformed member " + full},
      {"largest metadata, head only", record(1, "", "", 268435456), npos,
       "truncated transformed member " + full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    auto x = make_recording(seen);
    ASSERT_TRUE(x->on_entry(entry('g', "r.bin")));
    std::string message;
    size_t failed_at = npos;
    try {
      for (size_t i = 0; i < c.data.size(); failed_at = ++i)
        x->on_data(bytes(c.data) + i, 1);
      failed_at = npos;
      x->on_end();
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_EQ(failed_at, c.at_byte);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(seen.calls, 0);
    x->discard_partial();
    EXPECT_TRUE(names_in(dst_).empty());
  }
}

// The real inverse refuses a kind it does not know.
TEST_F(RestoreTest, RefusedRecordLeavesTheExistingFileAndNoTemporary) {
  put_file(at("keep.png"), "archived earlier");
  auto x = make();
  ASSERT_TRUE(x->on_entry(entry('g', "keep.png")));
  std::string rec = record(9, "meta", "payload");
  x->on_data(bytes(rec), rec.size());
  try {
    x->on_end();
    ADD_FAILURE() << "restore did not fail";
  } catch (const qk::Error& e) {
    // The inverse knows no file; the failure names the member.
    EXPECT_EQ(e.code(), qk::ErrorCode::kUnknownTransformKind);
    EXPECT_EQ(std::string(e.what()), "unknown transform kind in " + at("keep.png"));
  }
  EXPECT_EQ(read_file(at("keep.png")), "archived earlier");
  EXPECT_EQ(names_in(dst_), std::vector<std::string>{"keep.png"});
}

// Failures inside the rebuild, after part of it was written: cancellation
// seen by the sink, and an inverse that throws its own error.
TEST_F(RestoreTest, FailureMidRebuildRemovesTheTemporary) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    put_file(at("c.gz"), "old");
    auto x = make();
    x->inverse = [&](uint8_t, const unsigned char*, uint64_t, qk::Src&, const qk::ByteSink& sink,
                     const std::string&, qk::Progress& progress, bool*) {
      sink(bytes("part"), 4);
      // It is rebuilt beside the member, under a fresh name of its own.
      std::vector<std::string> names = names_in(dst_);
      EXPECT_EQ(names.size(), 2u);
      EXPECT_EQ(names.back().rfind("c.gz.qktmp", 0), 0u) << names.back();
      if (!cancel) throw std::runtime_error("gzip: crc mismatch");
      progress.cancel = true;
      sink(bytes("more"), 4);
      ADD_FAILURE() << "the sink did not notice the cancellation";
    };
    ASSERT_TRUE(x->on_entry(entry('g', "c.gz")));
    std::string rec = record(2, "m", "p");
    x->on_data(bytes(rec), rec.size());
    if (cancel)
      EXPECT_THROW(x->on_end(), qk::Cancelled);
    else
      EXPECT_THROW(x->on_end(), std::runtime_error);
    EXPECT_EQ(names_in(dst_), std::vector<std::string>{"c.gz"});
    EXPECT_EQ(read_file(at("c.gz")), "old");
    progress_.cancel = false;
  }
}

// Rebuilds on workers. The stand-in inverse holds each rebuild until the
// test lets it go, so what runs at once and what is in place when is the
// test's to see, never a matter of timing.
class ParallelRestoreTest : public RestoreTest {
 protected:
  std::unique_ptr<qk::Extractor> make_pooled(int workers = 2) {
    auto x = std::make_unique<qk::Extractor>(dst_, root_, progress_, &warnings_, workers);
    x->inverse = [this](uint8_t kind, const unsigned char*, uint64_t, qk::Src& src,
                        const qk::ByteSink& sink, const std::string&, qk::Progress&, bool*) {
      std::string payload(size_t(src.size), '\0');
      src.next(payload.data(), payload.size());
      {
        std::unique_lock<std::mutex> lock(mtx_);
        running_.insert(payload);
        changed_.notify_all();
      }
      sink(bytes("part:"), 5);
      // Kind 7: keeps writing until the sink refuses (the run stops it).
      for (int i = 0; kind == 7 && i < 100000; ++i) {
        sink(bytes("."), 1);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      {
        std::unique_lock<std::mutex> lock(mtx_);
        changed_.wait(lock, [&] { return released_.count(payload) > 0; });
      }
      if (kind == 9) qk::throw_error(qk::ErrorCode::kGzipIntegrity);
      sink(bytes(payload), payload.size());
    };
    return x;
  }
  void member(qk::Extractor& x, const std::string& name, uint8_t kind, const std::string& payload) {
    feed_pieces(x, name, record(kind, "m", payload), 0);
  }
  // Waits until the rebuilds of `payloads` are all running at once.
  void wait_running(const std::set<std::string>& payloads) {
    std::unique_lock<std::mutex> lock(mtx_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& p : payloads)
        if (!running_.count(p)) return false;
      return true;
    })) << "the rebuilds did not run at the same time";
  }
  void let_go(const std::string& payload) {
    std::lock_guard<std::mutex> lock(mtx_);
    released_.insert(payload);
    changed_.notify_all();
  }
  std::vector<std::string> temporaries() {
    std::vector<std::string> found;
    for (const auto& n : names_in(dst_))
      if (n.find(".qktmp") != std::string::npos) found.push_back(n);
    return found;
  }

  std::mutex mtx_;
  std::condition_variable changed_;
  std::set<std::string> running_, released_;
};

TEST_F(ParallelRestoreTest, RebuildsRunTogetherAndTakeTheirPlacesInMemberOrder) {
  auto x = make_pooled();
  member(*x, "a.gz", 2, "A");
  member(*x, "b.png", 3, "B");
  // Both rebuilds are under way while the job thread is free.
  wait_running({"A", "B"});
  EXPECT_FALSE(lexists(at("a.gz")));
  EXPECT_EQ(temporaries().size(), 2u);
  let_go("B");
  let_go("A");
  x->finish_rebuilds();
  EXPECT_EQ(read_file(at("a.gz")), "part:A");
  EXPECT_EQ(read_file(at("b.png")), "part:B");
  EXPECT_EQ(names_in(dst_), (std::vector<std::string>{"a.gz", "b.png"}));
  EXPECT_EQ(x->created(), 2u);
  EXPECT_TRUE(warnings_.empty());
}

// One slow rebuild (a large photo) holds up neither the job thread nor the
// other worker: the members after it, more than a few, are rebuilt
// meanwhile, and everything takes its place in member order once it ends.
TEST_F(ParallelRestoreTest, ASlowRebuildDoesNotHoldUpTheMembersAfterIt) {
  auto x = make_pooled();
  std::set<std::string> later;
  for (int i = 0; i < 12; ++i) later.insert("B" + std::to_string(i));
  for (const std::string& p : later) let_go(p);
  member(*x, "a.gz", 2, "A");
  auto feeding = std::async(std::launch::async, [&] {
    for (const std::string& p : later) member(*x, p + ".gz", 2, p);
  });
  wait_running(later);
  const bool fed = feeding.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  let_go("A");
  feeding.get();
  EXPECT_TRUE(fed) << "the job thread waited for the slow rebuild";
  x->finish_rebuilds();
  EXPECT_EQ(read_file(at("a.gz")), "part:A");
  for (const std::string& p : later) EXPECT_EQ(read_file(at(p + ".gz")), "part:" + p);
  EXPECT_TRUE(temporaries().empty());
}

// Members that must meet a rebuilt file in place: a hard link to it, a
// later member of the same name (the later one is what stays), and a
// member below it (skipped, a file is in the way).
TEST_F(ParallelRestoreTest, MembersThatNeedARebuiltFileWaitForIt) {
  for (const char* later : {"link", "same name", "below"}) {
    SCOPED_TRACE(later);
    remove_tree(dst_);
    ASSERT_EQ(::mkdir(dst_.c_str(), 0755), 0);
    let_go("X");
    auto x = make_pooled();
    member(*x, "x.gz", 2, "X");
    const std::string what = later;
    if (what == "link") {
      feed(*x, entry('1', "y.gz", 0644, 1000000, "x.gz"));
      EXPECT_EQ(lstat_of(at("y.gz")).st_ino, lstat_of(at("x.gz")).st_ino);
    } else if (what == "same name") {
      file(*x, "x.gz", "plain");
    } else {
      file(*x, "x.gz/inner", "plain");
    }
    x->finish_rebuilds();
    EXPECT_EQ(read_file(at("x.gz")), what == "same name" ? "plain" : "part:X");
    EXPECT_TRUE(temporaries().empty());
    if (what == "below") {
      ASSERT_EQ(warnings_.size(), 1u);
      EXPECT_EQ(warnings_[0], "skipped, file in the way: x.gz/inner");
    } else {
      EXPECT_TRUE(warnings_.empty()) << warnings_[0];
    }
    warnings_.clear();
  }
}

// One member's rebuild fails while another is still writing and a third
// waits its turn or runs: the run fails naming the failed member, the member
// before it is in place, and no temporary of any of them stays.
TEST_F(ParallelRestoreTest, AFailedRebuildNamesItsMemberAndLeavesNoTemporaries) {
  auto x = make_pooled();
  for (const char* payload : {"A", "B", "D"}) let_go(payload);
  // The failure ends the run at the next member the job thread meets, or
  // at the end.
  try {
    member(*x, "a.gz", 2, "A");
    member(*x, "bad.png", 9, "B");
    member(*x, "c.gz", 7, "C");
    member(*x, "d.gz", 2, "D");
    x->finish_rebuilds();
    ADD_FAILURE() << "the failed rebuild went unnoticed";
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), qk::ErrorCode::kGzipIntegrity);
    EXPECT_EQ(e.path(), at("bad.png"));
    EXPECT_NE(std::string(e.what()).find(at("bad.png")), std::string::npos) << e.what();
  }
  x->discard_partial();
  EXPECT_EQ(names_in(dst_), std::vector<std::string>{"a.gz"});
  EXPECT_EQ(read_file(at("a.gz")), "part:A");
}

TEST_F(ParallelRestoreTest, CancelStopsRunningRebuildsAndRemovesEveryTemporary) {
  auto x = make_pooled();
  member(*x, "a.gz", 7, "A");
  member(*x, "b.png", 7, "B");
  member(*x, "c.gz", 2, "C");
  wait_running({"A", "B"});
  progress_.cancel = true;
  EXPECT_THROW(x->finish_rebuilds(), qk::Cancelled);
  x->discard_partial();
  EXPECT_TRUE(names_in(dst_).empty());
  progress_.cancel = false;
}

}  // namespace
}  // namespace extractor_test
