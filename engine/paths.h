// paths.h - taking path names apart as text, without asking the file system.
//
// One pair for every caller: dir_of() is where an entry lies, leaf_of() its
// own name; join_path() puts them back together. None of them resolves
// ".", ".." or links: what they return names the same entry only as far as
// the text does. The shell's file-URI decoding and search-path splitting are
// here too, so the theme code and the shell share them without one
// including the other.
#pragma once

#include <string>
#include <vector>

namespace qk {

// Everything before the last '/': "." for "name" (no '/'), "/" for "/name",
// "a/b" for "a/b/" (a trailing '/' ends an empty leaf).
std::string dir_of(const std::string& path);

// Everything after the last '/': "" for "" and for a path ending in '/'.
std::string leaf_of(const std::string& path);

// `path` without its trailing '/'s, but "/" stays "/".
std::string without_trailing_slashes(std::string path);

// dir + "/" + name, with no doubled '/' after the root "/" (or after "").
std::string join_path(const std::string& dir, const std::string& name);

// "%" + two hex digits (either case) become that byte, a NUL or a '/'
// included; anything else, a "%" without two hex digits after it too, is
// copied unchanged.
std::string percent_decode(const std::string& text);

// The folders of a colon-separated list such as XDG_DATA_DIRS, in order,
// empty elements skipped.
std::vector<std::string> split_search_path(const std::string& list);

}  // namespace qk
