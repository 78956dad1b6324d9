// The entry points refuse paths with a NUL byte: cut short at the NUL they
// would name another file, and compressing "a\0b" would otherwise write the
// archive over the file "a" itself.
#include <gtest/gtest.h>

#include "engine/entry.h"
#include "temp_dir.h"

namespace {

class EntryPaths : public qktest::TempDirTest {};

std::string with_nul(const std::string& head, const std::string& tail) {
  std::string s = head;
  s.push_back('\0');
  return s + tail;
}

template <typename F>
std::string failure_of(F f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no failure)";
}

TEST_F(EntryPaths, NulInAnyPathIsRefusedAndNothingIsTouched) {
  const std::string victim = path("a");
  qktest::write_file(victim, "precious");
  qk::ArcOpts opts;
  qk::Progress progress;

  std::string msg = failure_of([&] {
    qk::compress(with_nul(victim, "b"), with_nul(victim, "b.zpaq"), opts, progress, nullptr);
  });
  EXPECT_EQ(msg.rfind("cannot stat ", 0), 0u) << msg;
  msg = failure_of([&] { qk::compress(victim, with_nul(victim, ".zpaq"), opts, progress, nullptr); });
  EXPECT_EQ(msg.rfind("cannot create ", 0), 0u) << msg;
  msg = failure_of([&] { qk::extract(with_nul(victim, "x"), path("out"), opts, progress, nullptr); });
  EXPECT_EQ(msg.rfind("cannot open ", 0), 0u) << msg;

  EXPECT_EQ(qktest::read_file(victim), "precious");
  std::vector<std::string> left = qktest::list_dir(dir_);
  EXPECT_EQ(left, std::vector<std::string>{"a"});
}

}  // namespace
