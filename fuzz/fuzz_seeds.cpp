// Writes the seed corpora of the fuzz targets, made by the project's own
// code: tar streams from qk::TarWriter, and archives from qk::compress of a
// small tree with the kinds of member the format holds (whole at levels 0
// and 1, their blocks alone at levels 2 to 5).
//
// The transform targets start from small gzip, PNG and ZIP files of the
// system (Debian's changelogs, icons and jars), files made here (a ZIP,
// JPEG files baseline, with restart markers and progressive, a ZIP holding
// a JPEG, a PDF, a git loose object, and
// one of each format whose deflate stream zlib would not write on its own,
// so that the plain record kinds are seeded beside the exact ones), and from
// the records our forward transforms make of them, in the default and the
// exact mode.
//
//   fuzz_seeds DIR   ->  DIR/tar/*, DIR/extract/*, DIR/block/*, DIR/xf_forward/*, DIR/xf_inverse/*
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/bytes.h"
#include "engine/container.h"
#include "engine/entry.h"
#include "engine/tar.h"
#include "transforms/dispatch.h"
#include "transforms/record.h"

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

std::string read_file(const std::string& path);

// A gzip file of `text`, so that the archives hold a transformed member.
std::string gzip_of(const std::string& plain) {
  std::string out(compressBound(uLong(plain.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = uInt(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A stream (raw, zlib or gzip by `window_bits`) with a full flush halfway:
// no zlib setting writes one on its own, so its settings are never found.
std::string flushed_deflate(const std::string& plain, int window_bits) {
  std::string out(compressBound(uLong(plain.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = uInt(plain.size() / 2);
  zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FULL_FLUSH);
  zs.avail_in = uInt(plain.size() - plain.size() / 2);
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A 16 x 16 greyscale PNG around the given zlib stream maker.
std::string small_png(bool flushed) {
  std::string rows;
  for (int y = 0; y < 16; ++y) {
    rows.push_back(char(y % 5));
    for (int x = 0; x < 16; ++x) rows.push_back(char((x * 7 + y * 13) * (x ^ y)));
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  auto chunk = [&](const char* type, const std::string& data) {
    std::string c;
    qk::append_le(c, 0, 4);
    qk::put_be(reinterpret_cast<unsigned char*>(&c[0]), data.size(), 4);
    c += std::string(type, 4) + data;
    unsigned char crc[4];
    qk::put_be(crc, crc32(0, reinterpret_cast<const Bytef*>(c.data() + 4), uInt(c.size() - 4)), 4);
    png += c + std::string(reinterpret_cast<char*>(crc), 4);
  };
  std::string ihdr(13, '\0');
  ihdr[3] = 16;
  ihdr[7] = 16;
  ihdr[8] = 8;
  chunk("IHDR", ihdr);
  std::string stream(compressBound(uLong(rows.size())) + 16, '\0');
  uLongf n = uLongf(stream.size());
  compress2(reinterpret_cast<Bytef*>(&stream[0]), &n, reinterpret_cast<const Bytef*>(rows.data()),
            uLong(rows.size()), 6);
  stream.resize(n);
  chunk("IDAT", flushed ? flushed_deflate(rows, 15) : stream);
  chunk("IEND", "");
  return png;
}

// Archives of a small tree, made the way the desktop makes them: whole
// archives at levels 0 and 1 for fuzz_extract (stored and LZ77 blocks
// decode in microseconds, so its executions go to the container, the scan
// and the member writer), and the blocks alone at levels 2 to 5 for
// fuzz_block (context models cost milliseconds per execution).
void archive_seeds(const std::string& dir, const std::string& block_dir) {
  const std::string tree = dir + "/tree";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/sub").c_str(), 0755);
  write_file(tree + "/sub/notes.txt", text(3000));
  write_file(tree + "/empty", "");
  std::string bin;
  for (int i = 0; i < 600; ++i) bin.push_back(char(i * 131 % 251));
  write_file(tree + "/data.bin", bin);
  write_file(tree + "/sub/notes.txt.gz", gzip_of(text(2000)));
  if (::symlink("sub/notes.txt", (tree + "/link").c_str()) != 0) std::exit(1);
  for (int level = 0; level <= 5; ++level) {
    qk::ArcOpts opts;
    opts.level = level;
    opts.threads = 1;
    qk::Progress progress;
    const std::string name = "/level" + std::to_string(level) + ".zpaq";
    qk::compress(tree, dir + name, opts, progress, nullptr);
    if (level < 2) continue;
    write_file(block_dir + "/level" + std::to_string(level),
               read_file(dir + name).substr(qk::kHeaderSize));
    ::unlink((dir + name).c_str());
  }
  // The tree itself is not a seed.
  for (const char* p : {"/sub/notes.txt", "/sub/notes.txt.gz", "/empty", "/data.bin", "/link"})
    ::unlink((tree + p).c_str());
  ::rmdir((tree + "/sub").c_str());
  ::rmdir(tree.c_str());
}

std::string read_file(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

// Up to `want` files below `dir` whose names end in `suffix`, of 64 bytes
// to 8 KiB, depth first.
void find_small(const std::string& dir, const std::string& suffix, size_t want,
                std::vector<std::string>& found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (found.size() >= want) break;
    std::string n = e->d_name, p = dir + "/" + n;
    struct stat st;
    if (n == "." || n == ".." || lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      find_small(p, suffix, want, found);
    } else if (S_ISREG(st.st_mode) && st.st_size >= 64 && st.st_size <= 8192 &&
               n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(p);
    }
  }
  closedir(d);
}

// A ZIP of one deflated and one stored entry, so that the ZIP transform is
// seeded also where the system has no small .jar files.
// A ZIP of a deflated text and a stored entry: `stored`, or a short text.
std::string small_zip(bool flushed = false, const std::string& stored = "") {
  struct Entry {
    std::string name, data;
    bool deflated;
  };
  const Entry entries[] = {{"notes.txt", text(900), true},
                           {stored.empty() ? "raw.bin" : "photo.jpg", stored.empty() ? text(80) : stored,
                            false}};
  std::string zip, central;
  for (const Entry& e : entries) {
    std::string body = e.data;
    if (e.deflated && flushed) {
      body = flushed_deflate(e.data, -15);
    } else if (e.deflated) {
      body.assign(compressBound(uLong(e.data.size())) + 16, '\0');
      z_stream zs{};
      deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(e.data.data()));
      zs.avail_in = uInt(e.data.size());
      zs.next_out = reinterpret_cast<Bytef*>(&body[0]);
      zs.avail_out = uInt(body.size());
      deflate(&zs, Z_FINISH);
      body.resize(zs.total_out);
      deflateEnd(&zs);
    }
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
    // The fields both headers share, from "version needed" to the name length.
    std::string common;
    qk::append_le(common, 20, 2);
    qk::append_le(common, 0, 2);
    qk::append_le(common, e.deflated ? 8 : 0, 2);
    qk::append_le(common, 0x5021, 4);  // DOS time and date
    qk::append_le(common, crc, 4);
    qk::append_le(common, body.size(), 4);
    qk::append_le(common, e.data.size(), 4);
    qk::append_le(common, e.name.size(), 2);
    central += "PK\x01\x02";
    qk::append_le(central, 20, 2);
    central += common;
    central.append(12, '\0');  // extra, comment, disk, attributes
    qk::append_le(central, zip.size(), 4);
    central += e.name;
    zip += "PK\x03\x04" + common;
    qk::append_le(zip, 0, 2);
    zip += e.name + body;
  }
  const size_t cd_offset = zip.size();
  zip += central + "PK\x05\x06";
  qk::append_le(zip, 0, 4);
  qk::append_le(zip, 2, 2);
  qk::append_le(zip, 2, 2);
  qk::append_le(zip, central.size(), 4);
  qk::append_le(zip, cd_offset, 4);
  qk::append_le(zip, 0, 2);
  return zip;
}

// One zlib stream (RFC 1950) of `plain` at the given level.
std::string zlib_of(const std::string& plain, int level) {
  std::string out(compressBound(uLong(plain.size())) + 16, '\0');
  uLongf len = uLongf(out.size());
  compress2(reinterpret_cast<Bytef*>(&out[0]), &len, reinterpret_cast<const Bytef*>(plain.data()),
            uLong(plain.size()), level);
  out.resize(len);
  return out;
}

// A PDF with two FlateDecode streams (levels 9 and 6) and one a string
// only pretends to start, for the embedded-stream transform.
std::string small_pdf() {
  std::string pdf = "%PDF-1.5\n1 0 obj\n<< /Filter /FlateDecode >>\nstream\n";
  pdf += zlib_of(text(2500), 9);
  pdf += "\nendstream\nendobj\n2 0 obj\n<< /Length 3 >>\nstream\r\n";
  pdf += zlib_of(text(1200) + "BT (stream\nx\x9c) Tj ET", 6);
  pdf += "\nendstream\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n";
  return pdf;
}

// A git loose object: "blob", the size, a zero byte, the content, as one
// zlib stream at git's level for loose objects.
std::string loose_object() {
  const std::string body = text(1500);
  return zlib_of("blob " + std::to_string(body.size()) + std::string(1, '\0') + body, 1);
}

// A greyscale JPEG of `side` x `side` pixels, made here: one 8x8 block per
// 8 pixels, each with only a DC value that steps up or down by one from the
// block before and no AC terms, coded with the standard DC table and a
// one-code AC table. Its Huffman coding is far from the best, so libjxl's
// bitstream of it is much smaller and the transform keeps it. Baseline
// with a restart marker every `restart` blocks (0: none), or progressive:
// a DC scan, then an AC scan of end-of-band codes.
enum class JpegLayout { kBaseline, kProgressive };
std::string dc_only_jpeg(int side, JpegLayout layout = JpegLayout::kBaseline, int restart = 0) {
  std::string j = "\xFF\xD8";
  auto segment = [&](unsigned char marker, const std::string& body) {
    j += '\xFF';
    j += char(marker);
    j += char((body.size() + 2) >> 8);
    j += char((body.size() + 2) & 0xFF);
    j += body;
  };
  segment(0xDB, std::string(1, '\0') + std::string(64, '\x10'));  // one table of 16s
  const std::string size{char(side >> 8), char(side & 0xFF)};
  const bool progressive = layout == JpegLayout::kProgressive;
  segment(progressive ? 0xC2 : 0xC0,
          std::string("\x08", 1) + size + size + std::string("\x01\x01\x11\x00", 4));
  if (restart > 0) segment(0xDD, std::string{char(restart >> 8), char(restart & 0xFF)});
  // DC: the luminance table of the JPEG standard's examples; AC: end of block only.
  segment(0xC4, std::string("\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00"
                            "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 29));
  segment(0xC4, std::string("\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                            "\x00", 18));
  // Baseline: one scan of all 64 terms; progressive: the DC term first.
  segment(0xDA, std::string("\x01\x01\x00\x00", 4) + (progressive ? '\0' : '\x3F') + '\0');
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t code, int n) {
    acc = (acc << n) | code;
    bits += n;
    while (bits >= 8) {
      const char byte = char((acc >> (bits - 8)) & 0xFF);
      j += byte;
      if (byte == '\xFF') j += '\0';  // stuffed
      bits -= 8;
    }
  };
  auto pad = [&] {
    if (bits > 0) put((1u << (8 - bits)) - 1, 8 - bits);  // padded with ones
  };
  const int blocks = side / 8;
  for (int n = 0; n < blocks * blocks; ++n) {
    if (restart > 0 && n > 0 && n % restart == 0) {
      pad();
      j += '\xFF';
      j += char(0xD0 + (n / restart - 1) % 8);
    }
    const int bx = n % blocks, by = n / blocks;
    put(0x2, 3);                   // DC difference of magnitude 1
    put(((bx ^ by) >> 2) & 1, 1);  // its sign: 1 up, 0 down
    if (!progressive) put(0, 1);   // end of block
  }
  pad();
  if (progressive) {  // the AC terms, 1 to 63: end of band in every block
    segment(0xDA, std::string("\x01\x01\x00\x01\x3F\x00", 6));
    for (int n = 0; n < blocks * blocks; ++n) put(0, 1);
    pad();
  }
  j += "\xFF\xD9";
  return j;
}

// Sources and records larger than this would slow every execution down
// (a level 9 rebuild under the sanitizers) for no coverage they alone give.
constexpr size_t kMaxTransformSeed = 64 * 1024;

void transform_seeds(const std::string& forward_dir, const std::string& inverse_dir) {
  std::vector<std::string> files;
  find_small("/usr/share/doc", ".gz", 3, files);
  find_small("/usr/share/icons", ".png", files.size() + 3, files);
  find_small("/usr/share/java", ".jar", files.size() + 2, files);
  std::vector<std::string> sources;
  for (const std::string& path : files) sources.push_back(read_file(path));
  sources.push_back(small_zip());
  sources.push_back(small_zip(true));
  sources.push_back(small_png(false));
  sources.push_back(small_png(true));
  sources.push_back(flushed_deflate(text(3000), 31));  // a gzip file
  sources.push_back(small_pdf());
  sources.push_back(loose_object());
  sources.push_back(dc_only_jpeg(512));
  sources.push_back(dc_only_jpeg(256, JpegLayout::kBaseline, 7));
  sources.push_back(dc_only_jpeg(256, JpegLayout::kProgressive));
  sources.push_back(small_zip(false, dc_only_jpeg(128)));
  int i = 0;
  for (const std::string& bytes : sources) {
    uint8_t default_kind = qk::kXfNone;
    for (bool exact : {false, true}) {
      qk::Progress progress;
      qk::Spool payload(inverse_dir);
      std::vector<unsigned char> meta;
      uint8_t kind = 0;
      const bool accepted =
          qk::xf_memory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), payload,
                        meta, kind, inverse_dir, progress, nullptr, exact);
      const bool too_large = qk::kRecordHead + meta.size() + payload.size() > kMaxTransformSeed;
      if (!exact) {
        if (accepted && too_large) break;
        write_file(forward_dir + "/seed" + std::to_string(i), bytes);
      }
      // The exact mode's record is a seed of its own only when its kind differs.
      if (!accepted || too_large || (exact && kind == default_kind)) continue;
      if (!exact) default_kind = kind;
      const std::string name = "seed" + std::to_string(i) + (exact ? "-exact" : "");
      qk::RecordHead head;
      head.kind = kind;
      head.src_size = bytes.size();
      head.meta_len = meta.size();
      auto h = qk::encode_record_head(head);
      std::string record(h.begin(), h.end());
      record.append(meta.begin(), meta.end());
      payload.for_each([&](const unsigned char* p, size_t n) { record.append(reinterpret_cast<const char*>(p), n); });
      write_file(inverse_dir + "/" + name, record);
    }
    ++i;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const char* sub : {"", "/tar", "/extract", "/block", "/xf_forward", "/xf_inverse"})
    ::mkdir((dir + sub).c_str(), 0755);
  tar_seeds(dir + "/tar");
  archive_seeds(dir + "/extract", dir + "/block");
  transform_seeds(dir + "/xf_forward", dir + "/xf_inverse");
  return 0;
}
