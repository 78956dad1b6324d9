// mkarchive - wraps a raw tar stream into an archive container, so that the
// pipeline tests can feed the extractor streams that qkrun would never write
// (unsafe names, links pointing out, members under links, ...).
//
//   mkarchive TAR OUT [--method M] [--cuts OFF[,OFF...]]
//
// The container is the one qkrun writes: "QKZ1", version 1, the tar size,
// an input size (here the tar size), then the ZPAQ blocks. Without --cuts the
// whole tar is one libzpaq stream; each cut offset starts a further stream,
// giving an archive of several blocks, as pooled compression does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <libzpaq.h>

#include "engine/adapters.h"
#include "engine/progress.h"

namespace {

class MemIn : public libzpaq::Reader {
 public:
  MemIn(const unsigned char* p, size_t n) : p_(p), left_(n) {}
  int get() override {
    if (!left_) return -1;
    --left_;
    return *p_++;
  }
  int read(char* buf, int n) override {
    size_t k = size_t(n) < left_ ? size_t(n) : left_;
    std::memcpy(buf, p_, k);
    p_ += k;
    left_ -= k;
    return int(k);
  }

 private:
  const unsigned char* p_;
  size_t left_;
};

void put_le(unsigned char* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

int usage() {
  std::fprintf(stderr, "usage: mkarchive TAR OUT [--method M] [--cuts OFF[,OFF...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string method = "1";
  std::vector<size_t> cuts;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--method" && i + 1 < argc) {
      method = argv[++i];
    } else if (a == "--cuts" && i + 1 < argc) {
      for (char* s = argv[++i]; *s;) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(s, &end, 10);
        if (end == s || (*end && *end != ',')) return usage();
        cuts.push_back(size_t(v));
        s = *end ? end + 1 : end;
      }
    } else {
      return usage();
    }
  }

  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  std::vector<unsigned char> tar;
  unsigned char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) tar.insert(tar.end(), buf, buf + n);
  std::fclose(in);

  unsigned char header[24] = {'Q', 'K', 'Z', '1'};
  put_le(header + 4, 1, 4);
  put_le(header + 8, tar.size(), 8);
  put_le(header + 16, tar.size(), 8);

  std::FILE* f = std::fopen(argv[2], "wb");
  if (!f || std::fwrite(header, 1, sizeof header, f) != sizeof header) {
    std::perror(argv[2]);
    return 1;
  }
  cuts.push_back(tar.size());
  size_t from = 0;
  try {
    qk::Progress progress;
    qk::FileOut w(f, progress);
    for (size_t to : cuts) {
      if (to > tar.size() || to < from) throw std::runtime_error("bad cut offset");
      if (to == from) continue;
      MemIn r(tar.data() + from, to - from);
      libzpaq::compress(&r, &w, method.c_str(), "archive", nullptr, true);
      from = to;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mkarchive: %s\n", e.what());
    std::fclose(f);
    return 1;
  }
  if (std::fclose(f) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
