// The Producer's transform call site: the file it transforms is the one it
// opened and checked, and what stands at a scanned file's path by the time
// its turn comes (a FIFO, a link) never blocks the job or gets followed; a
// file whose size changed after the scan still gives a stream that parses
// and restores to what the file held when it was read.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "compress/producer.h"
#include "tar_recorder.h"
#include "temp_dir.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

namespace {

time_t lstat_mtime(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mtime;
}

uint32_t lstat_mode(const std::string& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}

class ProducerTest : public qktest::TempDirTest {
 protected:
  qk::Item file_item(const std::string& name, uint64_t size) {
    qk::Item it;
    it.kind = qk::kItemFile;
    it.name = name;
    it.path = path(name);
    it.mode = 0644;
    it.size = size;
    return it;
  }

  // The whole tar stream the Producer yields for `items`.
  std::string stream(const std::vector<qk::Item>& items, qk::Warnings& warnings,
                     int transform_workers = 0) {
    qk::Progress progress;
    qk::Producer producer(items, dir_, true, false, progress, &warnings, transform_workers);
    std::string out;
    char buf[4096];
    while (int n = producer.read(buf, sizeof buf)) out.append(buf, size_t(n));
    return out;
  }
};

// Swapped in after the scan: a FIFO nobody writes to would block a plain
// open; a link would lead elsewhere. Both are left out with a warning.
TEST_F(ProducerTest, FileReplacedAfterTheScanIsLeftOutWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  std::string secret(100, 's');
  {
    FILE* f = std::fopen(path("secret").c_str(), "wb");
    std::fwrite(secret.data(), 1, secret.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(::symlink("secret", path("link").c_str()), 0);
  qk::Warnings warnings;
  std::string tar = stream({file_item("fifo", 100), file_item("link", 100)}, warnings);
  EXPECT_EQ(warnings, (qk::Warnings{"cannot open: " + path("fifo") + " (no longer a regular file)",
                                    "cannot open: " + path("link") + " (Too many levels of symbolic links)"}));
  EXPECT_EQ(tar.find(secret), std::string::npos);
  EXPECT_EQ(tar.size(), 1024u);  // the end marker only
}

std::string gzip_of(const std::string& text) {
  std::string gz(compressBound(uLong(text.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()));
  zs.avail_in = uInt(text.size());
  zs.next_out = reinterpret_cast<unsigned char*>(&gz[0]);
  zs.avail_out = uInt(gz.size());
  deflate(&zs, Z_FINISH);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  return gz;
}

std::string words(size_t n, unsigned seed) {
  static const char* const kWords[] = {"wallaby ", "burrow ", "dune ", "salt ", "lake "};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1103515245 + 12345;
    s += kWords[(seed >> 16) % 5];
  }
  s.resize(n);
  return s;
}

// The file a member restores to: its data, or for a record the rebuilt file.
std::string restored(const qktest::Member& m, const std::string& spool_dir) {
  if (m.entry.type != 'g') return m.data;
  const auto* rec = reinterpret_cast<const unsigned char*>(m.data.data());
  EXPECT_GE(m.data.size(), qk::kRecordHead);
  EXPECT_TRUE(qk::is_record_magic(rec));
  qk::RecordHead head = qk::decode_record_head(rec + qk::kRecordMagicLen);
  qk::Spool payload(spool_dir);
  payload.append(rec + qk::kRecordHead + head.meta_len,
                 m.data.size() - qk::kRecordHead - size_t(head.meta_len));
  qk::Src source = qk::src_spool(payload, 0, payload.size());
  qk::Progress progress;
  std::string out;
  qk::inv_dispatch(head.kind, rec + qk::kRecordHead, head.meta_len, source,
                   [&](const unsigned char* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); },
                   spool_dir, progress);
  return out;
}

// Between the scan and the file's turn another program rewrites it: the
// member holds the file as it is when opened, the stream stays well formed
// (every header's size matches its data, the end marker follows), and the
// change is reported. A file left alone gives no warning.
TEST_F(ProducerTest, FileThatChangedSizeAfterTheScanIsStoredAsOpened) {
  const std::string text = words(6000, 3), other = words(9000, 4);
  const struct Case {
    const char* what;
    std::string scanned, now;  // content at the scan, and when its turn comes
    char type;                 // member type expected; 0: either
  } cases[] = {
      {"plain file that grew", text.substr(0, 300), text, '0'},
      {"plain file that shrank", text, text.substr(0, 300), '0'},
      {"plain file left alone", text, text, '0'},
      {"gzip replaced by a larger one", gzip_of(text), gzip_of(text + other), 'g'},
      {"gzip replaced by a smaller one", gzip_of(text + other), gzip_of(text), 'g'},
      {"gzip cut short", gzip_of(text), gzip_of(text).substr(0, 700), 0},
      {"gzip left alone", gzip_of(text), gzip_of(text), 'g'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f";
    qktest::write_file(path(name), c.scanned);
    struct stat st;
    ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
    qk::Item item = file_item(name, c.scanned.size());
    item.mtime = st.st_mtime;
    if (c.now != c.scanned) {
      qktest::write_file(path(name), c.now);
      // Same second or not, the new content has another modification time.
      struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtime + 5, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }

    qk::Warnings warnings;
    const std::string tar = stream({item}, warnings);
    qktest::Recorder parsed;
    parsed.feed_random(tar, 11);
    ASSERT_TRUE(parsed.parser.done());
    ASSERT_EQ(parsed.members.size(), 1u);
    const qktest::Member& m = parsed.members[0];
    if (c.type) {
      EXPECT_EQ(m.entry.type, c.type);
    }
    EXPECT_EQ(m.data.size(), m.entry.size);
    EXPECT_EQ(restored(m, dir_), c.now);
    if (c.now == c.scanned) {
      EXPECT_EQ(warnings, qk::Warnings{});
    } else {
      EXPECT_EQ(warnings, qk::Warnings{"changed while being archived: " + path(name)});
    }
  }
}

}  // namespace

namespace {

// A transformed file counts into `done` as its record goes out, not all at
// its end: a record of megabytes takes a compressor a while to take in, and
// the figure must not stand still meanwhile. Every file counts exactly its
// size once the stream has been read.
// The same with the transforms done ahead on workers: none of it is
// counted before the record goes out.
TEST_F(ProducerTest, TransformedFileCountsAsItsRecordIsDelivered) {
  for (int workers : {0, 2}) {
  SCOPED_TRACE(workers);
  const std::string text = words(400000, 5);  // a record of about 400 kB
  const std::string gz = gzip_of(text);
  qktest::write_file(path("a.gz"), gz);
  qktest::write_file(path("b.txt"), text.substr(0, 5000));
  const std::vector<qk::Item> items = {file_item("a.gz", gz.size()), file_item("b.txt", 5000)};

  qk::Progress progress;
  qk::Warnings warnings;
  qk::Producer producer(items, dir_, true, false, progress, &warnings, workers);
  std::vector<uint64_t> seen;  // `done` after every read
  char buf[4096];
  while (producer.read(buf, sizeof buf) > 0) seen.push_back(progress.done.load());
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << "done went back";
  EXPECT_EQ(seen.back(), gz.size() + 5000);
  std::set<uint64_t> during;  // values while the gzip's record was going out
  for (uint64_t d : seen)
    if (d > 0 && d < gz.size()) during.insert(d);
  EXPECT_GE(during.size(), 50u) << "the transformed file was counted in few steps";
  }
}

// Files transformed ahead on workers give the stream, byte for byte, and
// the warnings, line for line, of files transformed in turn: members in
// item order, plain and small files between transformed ones, a file gone
// since the scan, and a second name carrying the content of a first that
// is gone (opened in turn, not by the workers). More files than the
// workers' window holds, so its places are used again.
TEST_F(ProducerTest, TransformWorkersKeepTheStreamAndItsWarnings) {
  std::vector<qk::Item> items;
  for (int i = 0; i < 48; ++i) {
    const std::string name = "doc" + std::to_string(i) + ".gz";
    const std::string gz = gzip_of(words(30000 + 20000 * (i % 7), 10 + i));
    qktest::write_file(path(name), gz);
    items.push_back(file_item(name, gz.size()));
    if (i == 2) {
      qktest::write_file(path("plain.txt"), words(100000, 3));
      items.push_back(file_item("plain.txt", 100000));
      qktest::write_file(path("tiny"), "tiny");
      items.push_back(file_item("tiny", 4));
      items.push_back(file_item("gone.gz", 5000));  // nothing at its path
    }
  }
  qk::Item second = file_item("again.gz", items[0].size);
  second.kind = qk::kItemHardLink;
  second.path = path("doc0.gz");
  second.link = "gone.gz";
  items.push_back(second);
  for (qk::Item& it : items) it.mtime = lstat_mtime(it.path);  // as a scan sees them

  qk::Warnings in_turn;
  const std::string want = stream(items, in_turn);
  ASSERT_EQ(in_turn.size(), 1u);
  EXPECT_NE(in_turn[0].find("gone.gz"), std::string::npos) << in_turn[0];
  ASSERT_NE(want.find("again.gz"), std::string::npos);
  for (int workers : {1, 2, 3}) {
    SCOPED_TRACE(workers);
    qk::Warnings ahead;
    EXPECT_TRUE(stream(items, ahead, workers) == want) << "the stream differs";
    EXPECT_EQ(ahead, in_turn);
  }
}

// The archive's size line and an extraction's total come from archived():
// the sizes of the files stored, transformed ones at their own size, and
// none of a file left out (gone since the scan, or unreadable).
TEST_F(ProducerTest, ArchivedCountsOnlyTheFilesStored) {
  const std::string text = words(20000, 3);
  const std::string gz = gzip_of(text);
  qktest::write_file(path("a.gz"), gz);
  qktest::write_file(path("b.txt"), text.substr(0, 5000));
  std::vector<qk::Item> items = {file_item("a.gz", gz.size()), file_item("gone", 7000),
                                 file_item("b.txt", 5000)};
  for (qk::Item& item : items) item.mtime = int64_t(lstat_mtime(item.path));  // as scanned
  qk::Progress progress;
  qk::Warnings warnings;
  qk::Producer producer(items, dir_, true, false, progress, &warnings);
  char buf[4096];
  while (producer.read(buf, sizeof buf) > 0) {
  }
  EXPECT_EQ(warnings, qk::Warnings{"cannot open: " + path("gone") + " (No such file or directory)"});
  EXPECT_EQ(producer.archived(), gz.size() + 5000);
}

// A second name whose first was left out (unreadable, gone) carries the
// content itself: a link member would name a member the archive lacks.
TEST_F(ProducerTest, SecondNameOfAFileLeftOutCarriesTheContent) {
  qktest::write_file(path("b"), "the content");
  qk::Item first = file_item("a", 11);  // nothing at its path any more
  qk::Item second = file_item("b", 11);
  second.mtime = int64_t(lstat_mtime(path("b")));  // as scanned: no "changed" warning
  second.kind = qk::kItemHardLink;
  second.link = "a";
  qk::Item third = file_item("c", 11);  // a third name links to the one that stood in
  third.path = path("b");
  third.kind = qk::kItemHardLink;
  third.link = "a";
  qk::Warnings warnings;
  qktest::Recorder r;
  r.feed_whole(stream({first, second, third}, warnings));
  ASSERT_TRUE(r.parser.done());
  EXPECT_EQ(warnings, qk::Warnings{"cannot open: " + path("a") + " (No such file or directory)"});
  ASSERT_EQ(r.members.size(), 2u);
  EXPECT_EQ(r.members[0].entry.type, '0');
  EXPECT_EQ(r.members[0].entry.name, "b");
  EXPECT_EQ(r.members[0].data, "the content");
  EXPECT_EQ(r.members[1].entry.type, '1');
  EXPECT_EQ(r.members[1].entry.name, "c");
  EXPECT_EQ(r.members[1].entry.link, "b");
}

// What a scanned tree carries besides bytes reaches the stream: a second
// name as a hard link to the first, sub-second times, an ACL (with the
// header's group bits narrowed to what the owning group may really do)
// and user attributes as pax records; a file without them gets none.
TEST_F(ProducerTest, ScannedMetadataReachesTheStream) {
  ASSERT_EQ(::mkdir(path("t").c_str(), 0755), 0);
  qktest::write_file(path("t/a"), "shared bytes");
  qktest::write_file(path("t/plain"), "p");
  ASSERT_EQ(::chmod(path("t/a").c_str(), 0600), 0);
  ASSERT_EQ(::link(path("t/a").c_str(), path("t/b").c_str()), 0);
  acl_t acl = acl_from_text("u::rw-,u:65534:r--,g::---,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  if (acl_set_file(path("t/a").c_str(), ACL_TYPE_ACCESS, acl) != 0) {
    acl_free(acl);
    GTEST_SKIP() << "no ACLs on this file system";
  }
  acl_free(acl);
  ASSERT_EQ(::setxattr(path("t/a").c_str(), "user.k", "v\0w", 3, 0), 0);
  ASSERT_EQ(::setxattr(path("t").c_str(), "user.dir", "d", 1, 0), 0);
  const timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("t/plain").c_str(), times, 0), 0);
  ASSERT_EQ(lstat_mode(path("t/a")) & 0777, 0640u);  // the mask shows as group bits

  std::vector<qk::Item> items;
  qk::Progress progress;
  qk::Warnings warnings;
  const uint64_t total = qk::scan_root(path("t"), items, progress, warnings);
  EXPECT_EQ(total, 13u);  // "shared bytes" and "p", the second name not again
  const std::string s = stream(items, warnings);
  EXPECT_TRUE(warnings.empty());
  qktest::Recorder r;
  r.feed_whole(s);
  ASSERT_TRUE(r.parser.done());
  ASSERT_EQ(r.members.size(), 4u);
  const qk::TarEntry& dir = r.members[0].entry;
  EXPECT_EQ(dir.records, (qk::PaxRecords{{"SCHILY.xattr.user.dir", "d"}}));
  const qk::TarEntry& a = r.members[1].entry;
  EXPECT_EQ(a.name, "t/a");
  EXPECT_EQ(a.mode, 0600u);
  EXPECT_EQ(r.members[1].data, "shared bytes");
  qk::PaxRecords a_records = a.records;  // in the order the file system lists them
  std::sort(a_records.begin(), a_records.end());
  EXPECT_EQ(a_records, (qk::PaxRecords{
                           {"SCHILY.acl.access", "user::rw-,user:65534:r--,group::---,mask::r--,other::---"},
                           {"SCHILY.xattr.user.k", std::string("v\0w", 3)}}));
  const qk::TarEntry& b = r.members[2].entry;
  EXPECT_EQ(b.type, '1');
  EXPECT_EQ(b.name, "t/b");
  EXPECT_EQ(b.link, "t/a");
  EXPECT_EQ(b.mode, 0600u);
  EXPECT_EQ(b.size, 0u);
  const qk::TarEntry& plain = r.members[3].entry;
  EXPECT_EQ(plain.mtime, 1700000000);
  EXPECT_EQ(plain.mtime_nsec, 5u);
  EXPECT_TRUE(plain.records.empty());
}

}  // namespace
