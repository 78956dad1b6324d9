// expand.h - extracting an archive beside existing files without ever
// replacing one silently.
//
// qk::expand extracts into a fresh temporary folder inside the target
// directory (".qkexpand-XXXXXX") and only then moves each top-level entry
// (a "root") into place with a rename that refuses to replace. A root that
// collides with an existing entry either replaces it, when the caller lists
// its name in `replace` (the user was asked about exactly that name), or
// lands under the first free "name (N)". So a failure or a cancellation
// leaves the target directory as it was, and nothing the user did not agree
// to is ever overwritten, whatever the archive turns out to hold.
//
// A replaced entry is moved aside first and deleted only after the new one
// is in its place. The temporary folder and everything in it are removed on
// every exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"

namespace qk {

class MemberSelection;

struct ExpandResult {
  std::vector<std::string> placed;  // names the roots got in the target directory
  uint64_t files = 0;               // regular files below (or being) those roots
  std::string kept;                 // a damaged archive's "... (incomplete)" folder, or ""
  uint64_t kept_files = 0;          // regular files in it
};

ExpandResult expand(const std::string& archive, const std::string& dir,
                    const std::vector<std::string>& replace, const ArcOpts& opts,
                    Progress& progress, Warnings* warnings);

// The same, for the members `selection` picked when it is not null
// (extract/members.h), filling `result` as it goes: on a failure it still
// tells what was kept.
void expand_into(const std::string& archive, const std::string& dir,
                 const std::vector<std::string>& replace, const MemberSelection* selection,
                 const ArcOpts& opts, Progress& progress, Warnings* warnings,
                 ExpandResult& result);

// "<archive name without .zpaq> (incomplete)": the folder a damaged
// archive's saved members are kept in.
std::string incomplete_name(const std::string& archive);

// The names of the top-level entries an archive creates, as its writer
// recorded them in the first block; empty when they cannot be read (the
// caller then cannot ask beforehand, and expand() keeps both on a clash).
std::vector<std::string> archive_roots(const std::string& archive);

// "name (n)" for a folder or a name without extension; "stem (n).ext" for a
// file whose name has a dot past its first character ("notes (2).txt").
std::string numbered_name(const std::string& name, int n, bool is_dir);

// The first numbered_name(name, n, is_dir), n = 2, 3, ..., with nothing at
// dir + "/" + it.
std::string free_name(const std::string& dir, const std::string& name, bool is_dir);

}  // namespace qk
