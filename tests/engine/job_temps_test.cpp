// The sweep of temporaries left by jobs that died: it removes exactly the
// entries that look like ours and that no running job holds, and never
// follows a link or touches what only resembles them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/job_temps.h"
#include "engine/posix.h"
#include "temp_dir.h"

namespace {

class JobTempsTest : public qktest::TempDirTest {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    qk::dir_names(dir_, n);
    std::sort(n.begin(), n.end());
    return n;
  }
  bool exists(const std::string& name) const { return qk::entry_exists(path(name)); }
};

TEST_F(JobTempsTest, RemovesWhatDeadJobsLeftAndNothingElse) {
  // Left by jobs that died: a temporary archive, a staging folder with a
  // read-only subtree in it.
  qktest::write_file(path("photos.zpaq.qkpartAb12Cd"), "half an archive");
  ASSERT_EQ(::mkdir(path(".qkexpand-Xy34Zw").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path(".qkexpand-Xy34Zw/docs").c_str(), 0700), 0);
  qktest::write_file(path(".qkexpand-Xy34Zw/docs/a.txt"), "extracted");
  ASSERT_EQ(::chmod(path(".qkexpand-Xy34Zw/docs").c_str(), 0500), 0);

  // The user's own entries that only resemble ours.
  const std::vector<std::string> lookalikes = {
      "notes.qkpart",            // no random tail
      "notes.qkpartAb12Cde",     // a tail too long
      "notes.qkpartAb-2Cd",      // not six letters or digits
      ".qkexpand-abc",           // too short
      "my.qkexpand-Xy34Zw",      // the prefix not at the start
  };
  for (const std::string& n : lookalikes) qktest::write_file(path(n), n);
  // A folder named like a temporary archive, and a link named like a
  // staging folder that leads to a folder of the user's: neither is ours.
  ASSERT_EQ(::mkdir(path("a.zpaq.qkpartQQQQQQ").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("keep").c_str(), 0700), 0);
  qktest::write_file(path("keep/precious"), "precious");
  ASSERT_EQ(::symlink("keep", path(".qkexpand-Link01").c_str()), 0);

  qk::remove_stale_temps(dir_);

  std::vector<std::string> want = lookalikes;
  for (const char* n : {"a.zpaq.qkpartQQQQQQ", "keep", ".qkexpand-Link01"}) want.push_back(n);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(), want);
  EXPECT_EQ(qktest::read_file(path("keep/precious")), "precious");
}

TEST_F(JobTempsTest, LeavesWhatARunningJobOwns) {
  // A running job holds its lock through its own descriptors; another open
  // of the same entry (as a sweep makes) cannot take it meanwhile.
  qktest::write_file(path("live.zpaq.qkpartLive01"), "being written");
  ASSERT_EQ(::mkdir(path(".qkexpand-Live02").c_str(), 0700), 0);
  qk::Fd part(::open(path("live.zpaq.qkpartLive01").c_str(), O_WRONLY | O_CLOEXEC));
  qk::Fd staging(::open(path(".qkexpand-Live02").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(part.valid() && staging.valid());
  ASSERT_TRUE(qk::try_own(part.get()));
  ASSERT_TRUE(qk::try_own(staging.get()));

  qk::remove_stale_temps(dir_);
  EXPECT_TRUE(exists("live.zpaq.qkpartLive01"));
  EXPECT_TRUE(exists(".qkexpand-Live02"));

  // Once the owner is gone (its descriptors closed, as at any exit), the
  // next sweep removes them.
  part.reset();
  staging.reset();
  qk::remove_stale_temps(dir_);
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(JobTempsTest, AFolderThatCannotBeListedIsLeftAlone) {
  qk::remove_stale_temps(path("missing"));  // no such folder: nothing to do, no throw
  qktest::write_file(path("x.qkpartAAAAAA"), "");
  qk::remove_stale_temps(path("x.qkpartAAAAAA"));  // not a folder
  EXPECT_TRUE(exists("x.qkpartAAAAAA"));
}

}  // namespace
