/*
 * Collects the @define-color values of a style sheet and of the sheets it @imports, in document
 * order. find_imports locates import statements outside comments, and resolve_import turns each
 * target into a local path. walk_sheet parses the text between imports with append_define_colors
 * and recurses into each import at its place. A Walk shared through the recursion holds the
 * growing ColorList and the real paths already read, which stops cycles and repeats.
 */
#include "theme/imports.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/paths.h"

namespace {

const char kImport[] = "@import";
const size_t kImportLen = sizeof kImport - 1;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t skip_space(const std::string& s, size_t at) {
  while (at < s.size() && is_space(s[at])) ++at;
  return at;
}

// A quoted string starting at `at` (which holds the quote): its content and
// the offset past the closing quote; false when it is not closed.
bool read_quoted(const std::string& s, size_t at, std::string& text, size_t& after) {
  // The closing quote is the next quote of the same kind, with no escape handling, so "a'b.css"
  // reads as a'b.css.
  size_t close = s.find(s[at], at + 1);
  if (close == std::string::npos) return false;
  text = s.substr(at + 1, close - at - 1);
  after = close + 1;
  return true;
}

// The target of an import whose keyword ends at `at`: url(...) or a quoted
// name. Sets `after` past the target; false for anything else.
bool read_target(const std::string& s, size_t at, std::string& target, size_t& after) {
  at = skip_space(s, at);
  if (at >= s.size()) return false;
  if (s[at] == '"' || s[at] == '\'') return read_quoted(s, at, target, after);
  if (s.compare(at, 4, "url(") != 0) return false;
  at = skip_space(s, at + 4);
  if (at < s.size() && (s[at] == '"' || s[at] == '\'')) {
    if (!read_quoted(s, at, target, after)) return false;
    after = skip_space(s, after);
    if (after >= s.size() || s[after] != ')') return false;
    ++after;
    return true;
  }
  // For an unquoted url(), the target runs to the first ')' with trailing space trimmed, so url(
  // x.css ) gives x.css.
  size_t close = s.find(')', at);
  if (close == std::string::npos) return false;
  size_t last = close;
  while (last > at && is_space(s[last - 1])) --last;
  target = s.substr(at, last - at);
  after = close + 1;
  return true;
}

bool has_url_scheme(const std::string& target) {
  // RFC 3986: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
  for (size_t i = 1; i < target.size(); ++i) {
    char c = target[i];
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return false;
}

struct Walk {
  FILE* debug;
  std::set<std::string> seen;  // real paths of the sheets read so far
  ColorList colors;
};

void note(FILE* debug, const std::string& target, const char* what, const std::string& detail) {
  if (debug) std::fprintf(debug, "[theme] import '%s' %s%s\n", target.c_str(), what, detail.c_str());
}

void walk_sheet(Walk& w, const std::string& path, int depth) {
  std::string css;
  if (!read_style_sheet(path, css)) return;
  size_t done = 0;
  for (const SheetImport& imp : find_imports(css)) {
    // Text before each import is parsed first and the import statement itself is skipped, so
    // colours land in the order in which they appear once imports are spliced in.
    append_define_colors(css.substr(done, imp.start - done), w.colors);
    done = imp.end;
    std::string file = resolve_import(imp.target, path);
    if (file.empty()) {
      note(w.debug, imp.target, "skipped: ", "not a local file");
      continue;
    }
    // Depth is checked before recursing: a sheet at depth 8 reads its own colours but follows none
    // of its imports.
    if (depth + 1 > kMaxImportDepth) {
      note(w.debug, imp.target, "skipped: ", "nested too deep");
      continue;
    }
    char real[PATH_MAX];
    // realpath also requires the file to exist, and it gives one key for a sheet that is reached
    // through different relative paths or links.
    if (!realpath(file.c_str(), real)) {
      note(w.debug, imp.target, "skipped: ", "cannot read " + file);
      continue;
    }
    // Because the path is inserted before recursing, a sheet that imports itself, directly or
    // through others, is skipped on the second visit.
    if (!w.seen.insert(real).second) {
      note(w.debug, imp.target, "skipped: ", "already read");
      continue;
    }
    note(w.debug, imp.target, "-> ", file);
    walk_sheet(w, file, depth + 1);
  }
  append_define_colors(css.substr(done), w.colors);
}

}  // namespace

std::vector<SheetImport> find_imports(const std::string& css) {
  std::vector<SheetImport> found;
  size_t at = 0;
  while ((at = css.find_first_of("/@", at)) != std::string::npos) {
    if (css.compare(at, 2, "/*") == 0) {
      size_t close = css.find("*/", at + 2);
      // An unclosed comment hides the rest of the text, so no later import is found.
      if (close == std::string::npos) break;
      at = close + 2;
      continue;
    }
    if (css.compare(at, kImportLen, kImport) != 0) {
      ++at;
      continue;
    }
    SheetImport imp{at, 0, ""};
    size_t after = 0;
    if (!read_target(css, at + kImportLen, imp.target, after)) {
      // This is not a followable import, for example @import with an unquoted name, so scanning
      // resumes after the keyword.
      at += kImportLen;
      continue;
    }
    // Media queries may follow the target; the statement ends at ";".
    size_t semicolon = css.find(';', after);
    imp.end = semicolon == std::string::npos ? after : semicolon + 1;
    found.push_back(imp);
    at = imp.end;
  }
  return found;
}

std::string resolve_import(const std::string& target, const std::string& importer) {
  if (target.compare(0, 7, "file://") == 0) {
    std::string path = qk::percent_decode(target.substr(7));
    // file://host/path names another machine's file.
    return !path.empty() && path[0] == '/' && path.find('\0') == std::string::npos ? path : "";
  }
  if (target.empty() || has_url_scheme(target)) return "";
  if (target[0] == '/') return target;
  return qk::join_path(qk::dir_of(importer), target);
}

ColorList read_sheet_colors(const std::string& path, FILE* debug) {
  Walk w{debug, {}, {}};
  char real[PATH_MAX];
  // Seeding seen with the top sheet means an import that leads back to it is skipped as already
  // read.
  if (realpath(path.c_str(), real)) w.seen.insert(real);
  walk_sheet(w, path, 0);
  return w.colors;
}
