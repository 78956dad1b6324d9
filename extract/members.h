// members.h - looking inside an archive, testing it, and taking out some of
// its members.
//
// There is no index: every one of these reads the whole tar stream, block
// by block, each block's SHA-1 verified before its bytes are used.
//
// list_members reports every member as the archive holds it, without
// rebuilding anything: a transformed member's kind and restored size come
// from its record's head.
//
// test_archive decodes every block and rebuilds every transformed member
// into nothing, writing no file. It does not stop at the first damage: it
// says which blocks are damaged (by file offset), which members are damaged
// or were not reached, and goes on to check the blocks after the damage.
//
// extract_members writes only the members a MemberSelection picked. A
// named directory brings everything below it. A hard link whose target is
// not picked still comes back, as a file: the target's data is written
// under the first picked link's name, and later picked links to the same
// target become links to that file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/progress.h"
#include "engine/tar.h"

namespace qk {

struct ListedMember {
  std::string name;   // as stored (a directory's ends in '/')
  std::string link;   // a symbolic link's target; a hard link's member
  char type = '0';    // the tar type: '0', '5', '2', '1', 'g', or another
  uint64_t size = 0;  // bytes it restores to: a transformed member's source
                      // size, a hard link's target's size
  int64_t mtime = 0;
  uint8_t kind = 0;   // a transformed member's XfKind, else 0
};

// "file", "dir", "link", "hard link", a transformed member's format ("ZIP",
// "PNG"; "transformed" for a kind unknown here) or "other" (devices, FIFOs:
// never restored).
std::string member_kind_text(const ListedMember& m);

// Calls `each` for every member in stream order. Throws the failure of a
// damaged block (after the members before it were reported),
// kTruncatedArchive for a stream that ends early, kNotAnArchive, qk::Cancelled.
void list_members(const std::string& archive, const ArcOpts& opts, Progress& progress,
                  const std::function<void(const ListedMember&)>& each);

// All members at once.
std::vector<ListedMember> list_members(const std::string& archive, const ArcOpts& opts,
                                       Progress& progress);

struct TestReport {
  uint64_t members = 0;               // members read whole
  uint64_t blocks = 0;                // blocks decoded and verified
  std::vector<std::string> problems;  // one line per damaged block or member
  bool intact() const { return problems.empty(); }
};

// Throws only what is not damage of the archive: kNotAnArchive, failures
// to read it or to spool, qk::Cancelled.
TestReport test_archive(const std::string& archive, const ArcOpts& opts, Progress& progress);

class MemberSelection {
 public:
  // Picks the members named in `names` (a directory with everything below
  // it; "a/b", "./a/b" and "a/b/" name the same member) out of `listing`.
  // A name that matches no member goes to unknown().
  MemberSelection(const std::vector<ListedMember>& listing, const std::vector<std::string>& names);

  const std::vector<std::string>& unknown() const { return unknown_; }
  size_t picked() const { return picked_; }

  // Whether the member at `index` of the stream is extracted, with its
  // name or link changed where a hard link's target stands in for it.
  // Throws kMemberNotAsListed when the member there is not the listed one.
  bool pick(size_t index, TarEntry& entry) const;

 private:
  struct Pick {
    bool take = false;
    std::string name;  // replaces the member's name when not empty
    std::string link;  // replaces the hard link's member when not empty
  };
  std::vector<std::string> listed_;
  std::vector<Pick> picks_;
  std::vector<std::string> unknown_;
  size_t picked_ = 0;
};

// Extracts the selected members below `dst`, as qk::extract does the whole
// archive (entry.h), with the same rules and failures.
void extract_members(const std::string& archive, const std::string& dst,
                     const MemberSelection& selection, const ArcOpts& opts, Progress& progress,
                     Warnings* warnings);

}  // namespace qk
