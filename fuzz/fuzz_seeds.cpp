// Writes the seed corpora of the fuzz targets, made by the project's own
// code: tar streams from qk::TarWriter and archives from qk::compress at
// every level, of a small tree with the kinds of member the format holds.
//
//   fuzz_seeds DIR   ->  DIR/tar/*, DIR/extract/*
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/entry.h"
#include "engine/tar.h"

namespace {

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(n);
  return s;
}

// Tar streams, each after the two bytes that seed fuzz_tar's piece sizes.
void tar_seeds(const std::string& dir) {
  const std::string long_name = "deep/" + std::string(120, 'n') + ".txt";
  for (int variant = 0; variant < 3; ++variant) {
    std::string stream = variant == 2 ? "\x01\x02" : "\x00\x07";
    qk::TarWriter w([&](const unsigned char* p, size_t n) { stream.append(reinterpret_cast<const char*>(p), n); });
    w.directory_header("deep", 0755, 1700000000);
    w.finish_member();
    const std::string body = text(variant == 0 ? 700 : 100);
    w.file_header(variant == 1 ? long_name : "deep/a.txt", body.size(), 0644, 1700000001);
    w.write_data(body.data(), body.size());
    w.finish_member();
    w.symlink_header("deep/link", variant == 2 ? std::string(130, 't') : "a.txt", 1700000002);
    w.finish_member();
    w.header("deep/fifo", '6', 0, 0644, 0, "");
    w.finish_member();
    w.file_header("empty", 0, 0600, 0);
    w.finish_member();
    w.end();
    write_file(dir + "/seed" + std::to_string(variant), stream);
  }
}

// Archives of a small tree at every level, made the way the desktop makes them.
void archive_seeds(const std::string& dir) {
  const std::string tree = dir + "/tree";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/sub").c_str(), 0755);
  write_file(tree + "/sub/notes.txt", text(3000));
  write_file(tree + "/empty", "");
  std::string bin;
  for (int i = 0; i < 600; ++i) bin.push_back(char(i * 131 % 251));
  write_file(tree + "/data.bin", bin);
  if (::symlink("sub/notes.txt", (tree + "/link").c_str()) != 0) std::exit(1);
  for (int level = 0; level <= 5; ++level) {
    qk::ArcOpts opts;
    opts.level = level;
    opts.threads = 1;
    qk::Progress progress;
    qk::compress(tree, dir + "/level" + std::to_string(level) + ".zpaq", opts, progress, nullptr);
  }
  // The tree itself is not a seed.
  for (const char* p : {"/sub/notes.txt", "/empty", "/data.bin", "/link"}) ::unlink((tree + p).c_str());
  ::rmdir((tree + "/sub").c_str());
  ::rmdir(tree.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"", "/tar", "/extract"}) ::mkdir((dir + sub).c_str(), 0755);
  tar_seeds(dir + "/tar");
  archive_seeds(dir + "/extract");
  return 0;
}
