// entry.h - the engine's two whole jobs, compress and extract, and the
// archive probes that go with them.
//
// The shell calls these, and beside them qk::expand (extract/expand.h, an
// extraction beside what already exists), qk::root_name (compress/scan.h,
// the name an archive of a dropped path gets) and qk::is_other_zpaq
// (engine/container.h).
//
// Both run on the caller's (job) thread, report into `progress`, append
// non-fatal problems to `warnings` (may be null) and either return normally,
// throw a std::runtime_error with a message (a qk::Error with its code,
// engine/error.h), or throw qk::Cancelled. Neither leaves a temporary file
// behind when it throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/progress.h"

namespace qk {

// Writes the tree at `src` into the archive `archive`, via an exclusive
// temporary archive + ".qkpart" + six random characters beside it.
void compress(const std::string& src, const std::string& archive,
              const ArcOpts& opts, Progress& progress, Warnings* warnings);

// Several sources in one archive, each a top-level member under its last
// path component; those names must differ.
void compress(const std::vector<std::string>& sources, const std::string& archive,
              const ArcOpts& opts, Progress& progress, Warnings* warnings);

// Recreates the tree stored in `archive` below the directory `dst`.
void extract(const std::string& archive, const std::string& dst,
             const ArcOpts& opts, Progress& progress, Warnings* warnings);

// True when `path` starts with the 8-byte magic and version of an archive.
bool is_archive(const std::string& path);

// The total size of the regular files an archive was made from, as its
// header records it; false when `path` is not a readable archive.
bool archive_input_size(const std::string& path, uint64_t& size);

}  // namespace qk
