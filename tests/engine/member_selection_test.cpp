// Picking members by name from a listing: what each name brings, what a
// hard link whose target is not picked turns into, and the guard against a
// stream that is not the one listed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/error.h"
#include "extract/members.h"

namespace {

qk::ListedMember member(const std::string& name, char type = '0', const std::string& link = "") {
  qk::ListedMember m;
  m.name = name;
  m.type = type;
  m.link = link;
  return m;
}

// A tree with a folder, a file with three names (the second and third are
// hard links, the third through the second) and a symbolic link.
const std::vector<qk::ListedMember> kListing = {
    member("top/", '5'),
    member("top/file"),
    member("top/sub/", '5'),
    member("top/sub/twin", '1', "top/file"),
    member("top/sub/triplet", '1', "top/sub/twin"),
    member("top/sub/link", '2', "../file"),
    member("top/other"),
    member("../up"),
    member("up2", '1', "../up"),
};

// What the extraction would see, member by member: "" when skipped, else
// the name it is written under, and " -> member" for a hard link.
std::vector<std::string> outcome(const qk::MemberSelection& selection) {
  std::vector<std::string> seen;
  for (size_t i = 0; i < kListing.size(); ++i) {
    qk::TarEntry e;
    e.name = kListing[i].name;
    e.type = kListing[i].type;
    e.link = kListing[i].link;
    if (!selection.pick(i, e)) {
      seen.push_back("");
      continue;
    }
    seen.push_back(e.name + (e.type == '1' ? " -> " + e.link : ""));
  }
  return seen;
}

TEST(MemberSelection, NamesBringTheirMembersAndHardLinkTargets) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"one file", {"top/file"}, {"", "top/file", "", "", "", "", "", "", ""}},
      {"a folder takes everything below it, written the other ways too",
       {"./top//sub/"},
       // The file's data comes under the first link's name; the second link
       // (which named the first) points at it.
       {"", "top/sub/twin", "top/sub/", "", "top/sub/triplet -> top/sub/twin", "top/sub/link",
        "", "", ""}},
      {"a link and its target both picked stay a link",
       {"top/file", "top/sub/twin"},
       {"", "top/file", "", "top/sub/twin -> top/file", "", "", "", "", ""}},
      {"a link to a link, neither target picked",
       {"top/sub/triplet"},
       {"", "top/sub/triplet", "", "", "", "", "", "", ""}},
      {"an unsafe target is not stood in for: the link stays as it is",
       {"up2"},
       {"", "", "", "", "", "", "", "", "up2 -> ../up"}},
      {"the whole archive", {"."},
       {"top/", "top/file", "top/sub/", "top/sub/twin -> top/file",
        "top/sub/triplet -> top/sub/twin", "top/sub/link", "top/other", "../up",
        "up2 -> ../up"}},
  };
  for (const Case& c : cases) {
    qk::MemberSelection selection(kListing, c.names);
    EXPECT_TRUE(selection.unknown().empty()) << c.what;
    EXPECT_EQ(outcome(selection), c.seen) << c.what;
  }
}

TEST(MemberSelection, NamesThatMatchNothingAreReported) {
  qk::MemberSelection selection(kListing, {"top/fil", "top/file", "nothing/", "top/sub/x"});
  EXPECT_EQ(selection.unknown(), (std::vector<std::string>{"top/fil", "nothing/", "top/sub/x"}));
  EXPECT_EQ(selection.picked(), 1u);
}

TEST(MemberSelection, AStreamOtherThanTheListedOneIsRefused) {
  qk::MemberSelection selection(kListing, {"top/file"});
  qk::TarEntry e;
  e.name = "top/else";
  try {
    selection.pick(1, e);
    FAIL() << "a different member was accepted";
  } catch (const qk::Error& error) {
    EXPECT_EQ(error.code(), qk::ErrorCode::kMemberNotAsListed);
  }
  e.name = "extra";
  EXPECT_THROW(selection.pick(kListing.size(), e), qk::Error);
}

}  // namespace
