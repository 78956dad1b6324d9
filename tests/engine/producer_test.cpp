// The Producer's transform call site: the file it transforms is the one it
// opened and checked, and what stands at a scanned file's path by the time
// its turn comes (a FIFO, a link) never blocks the job or gets followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compress/producer.h"
#include "temp_dir.h"

namespace {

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
  std::string stream(const std::vector<qk::Item>& items, qk::Warnings& warnings) {
    qk::Progress progress;
    qk::Producer producer(items, dir_, true, false, progress, &warnings);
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

}  // namespace
