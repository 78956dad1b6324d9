// temp_tree.h - a throw-away directory tree for the shell's unit tests.
//
// TempTree makes a fresh directory under /tmp and removes it with all its
// contents when destroyed; write() creates a file and its parent folders,
// read() gives a file's bytes.
#pragma once

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/qkshell-testXXXXXX";
    const char* made = mkdtemp(tmpl);
    root = made ? made : "";
  }
  ~TempTree() {
    if (!root.empty())
      nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
           16, FTW_DEPTH | FTW_PHYS);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Creates root/relative with `content`; returns its full path.
  std::string write(const std::string& relative, const std::string& content) {
    std::string path = root + "/" + relative;
    for (size_t slash = root.size() + 1; (slash = path.find('/', slash)) != std::string::npos; ++slash)
      mkdir(path.substr(0, slash).c_str(), 0755);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      std::fwrite(content.data(), 1, content.size(), f);
      std::fclose(f);
    }
    return path;
  }

  // The whole file at `path` ("" when it cannot be read).
  static std::string read(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }

  std::string root;
};
