// imports.h - the colour definitions of a style sheet and the sheets it
// imports.
//
// Themes often keep their colours out of gtk.css: Debian's Adwaita-dark
// holds a single "@import", and many themes import a generated
// "gtk-contained.css". read_sheet_colors() reads a sheet's "@define-color"
// statements (colors.h) and, at the place of each "@import", those of the
// imported sheet, so the result is in document order as GTK would see it.
//
// What is followed: `@import url("x.css")`, `url('x.css')`, `url(x.css)`,
// `"x.css"` and `'x.css'`; relative names resolve against the directory of
// the importing sheet, absolute names and file:// URLs stand as they are.
// Other URL schemes (GTK's built-in resource:// sheets) cannot be read and
// are skipped, as are imports inside /* comments */, imports nested deeper
// than kMaxImportDepth, and any sheet already read in this walk (which
// breaks cycles). Nothing here fails: an unreadable sheet adds nothing.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "theme/colors.h"

// gtk.css itself is depth 0; a sheet it imports is depth 1, and so on.
constexpr int kMaxImportDepth = 8;

struct SheetImport {
  size_t start;        // offset of "@import"
  size_t end;          // offset just past the statement's ";" (or its target)
  std::string target;  // the URL or file name as written
};

// The "@import" statements of a sheet's text, in order, outside comments.
std::vector<SheetImport> find_imports(const std::string& css);

// The file an import names, or "" when it names no local file (another URL
// scheme, an empty name). `importer` is the path of the importing sheet.
std::string resolve_import(const std::string& target, const std::string& importer);

// Colour definitions of the sheet at `path` with its imports spliced in.
// With `debug`, one "[theme] import ..." line per import says what became
// of it.
ColorList read_sheet_colors(const std::string& path, FILE* debug);
