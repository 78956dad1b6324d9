// drop_text.h - turning dropped text into a file path, and the paths derived
// from it.
//
// X11 drag and drop hands us text: usually one percent-encoded file:// URI
// per line. Only the first item is used. No URI parsing beyond stripping
// "file://" and percent-decoding: a host part would stay in the path, which
// the engine then reports as a missing file. All functions here are pure.
#pragma once

#include <string>

// First line, trailing blanks (space, tab, CR) removed, "file://" removed,
// percent-decoded. "" means there is nothing to deliver, also when the
// decoded path holds a NUL byte (it could only name a shorter path).
std::string path_from_drop_text(const std::string& text);

// "%" + two hex digits (either case) become that byte; anything else,
// including a "%" without two hex digits after it, is copied unchanged.
std::string percent_decode(const std::string& text);

// The archive a dropped path compresses into: the path with ".zpaq" appended.
std::string archive_path_for(const std::string& dropped);

// Where an archive extracts by default: its directory ("/" for /x.bin, "."
// for a bare file name).
std::string extract_dir_for(const std::string& archive);
