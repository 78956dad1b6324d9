#include "app/drop_text.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string path_from_drop_text(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.pop_back();
  static const std::string kFileScheme = "file://";
  if (line.compare(0, kFileScheme.size(), kFileScheme) == 0) line.erase(0, kFileScheme.size());
  std::string path = percent_decode(line);
  // "%00" would cut the path short at the system call: "/tmp/a%00b" would
  // compress /tmp/a into an archive written over /tmp/a itself. No file
  // name holds a NUL, so such a drop names nothing.
  if (path.find('\0') != std::string::npos) return std::string();
  return path;
}

std::string archive_path_for(const std::string& dropped) { return dropped + ".zpaq"; }

std::string extract_dir_for(const std::string& archive) {
  size_t slash = archive.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return archive.substr(0, slash);
}
