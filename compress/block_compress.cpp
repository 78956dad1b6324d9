#include "compress/block_compress.h"

#include <stdexcept>

#include "compress/lz77_parser.h"
#include "engine/block_method.h"
#include "engine/sha1.h"

// libzpaq exports it but its header does not declare it.
namespace libzpaq {
void e8e9(unsigned char* buf, int n);
}  // namespace libzpaq

namespace qk {
namespace {

// Level 1's LZ77 (method_text in engine/block_method.h): variable-length
// codes, with or without E8E9, and no look-ahead of libzpaq's.
bool is_level1_lz77(const MethodFields& f) {
  return f.base_kind() == kKindLz77Bits && f.lookahead == 0;
}

// Passes libzpaq's compressBlock output on, holding back its last two
// bytes. Asked for no SHA-1, compressBlock ends a block with the segment
// end 254 and the block end 255; finish() writes in their place what it
// writes with one, 253, the 20 bytes of the SHA-1 and 255, so the block is
// the same as libzpaq's, with the SHA-1 from libcrypto (engine/sha1.h).
class ChecksumAtEnd : public libzpaq::Writer {
 public:
  explicit ChecksumAtEnd(libzpaq::Writer& out) : out_(out) {}

  void put(int c) override {
    if (held_ < 2) {
      tail_[held_++] = static_cast<unsigned char>(c);
      return;
    }
    out_.put(tail_[0]);
    tail_[0] = tail_[1];
    tail_[1] = static_cast<unsigned char>(c);
  }
  void write(const char* buf, int n) override {
    if (n < 2) {
      for (int i = 0; i < n; ++i) put(static_cast<unsigned char>(buf[i]));
      return;
    }
    for (int i = 0; i < held_; ++i) out_.put(tail_[i]);
    out_.write(buf, n - 2);
    tail_[0] = static_cast<unsigned char>(buf[n - 2]);
    tail_[1] = static_cast<unsigned char>(buf[n - 1]);
    held_ = 2;
  }

  void finish(const Sha1::Digest& digest) {
    // Any other ending is a libzpaq that writes blocks differently: better
    // no archive than one without its checksums.
    if (held_ != 2 || tail_[0] != 254 || tail_[1] != 255)
      throw std::logic_error("libzpaq's block does not end as expected");
    out_.put(253);
    out_.write(reinterpret_cast<const char*>(digest.data()), int(digest.size()));
    out_.put(255);
    held_ = 0;
  }

 private:
  libzpaq::Writer& out_;
  unsigned char tail_[2] = {};
  int held_ = 0;
};

}  // namespace

void compress_block_bytes(libzpaq::StringBuffer& data, libzpaq::Writer& out,
                          const std::string& method, const char* name) {
  // libzpaq expands the texts that are not in the expert form itself.
  // Hashed first: the E8E9 filter changes `data`.
  Sha1 sha1;
  sha1.write(data.c_str(), data.size());
  const Sha1::Digest digest = sha1.digest();
  ExpertMethod expert;
  if (!parse_expert_method(method, expert) || !is_level1_lz77(expert.fields)) {
    ChecksumAtEnd patched(out);
    libzpaq::compressBlock(&data, &patched, method.c_str(), name, nullptr, false);
    patched.finish(digest);
    return;
  }
  const MethodFields& f = expert.fields;
  const size_t n = data.size();

  libzpaq::Compressor co;
  co.setOutput(&out);
  co.writeTag();
  libzpaq::StringBuffer pcomp_command;
  co.startBlock(expert.config.c_str(), expert.args, &pcomp_command);
  co.startSegment(name, std::to_string(n).c_str());
  if (f.e8e9()) libzpaq::e8e9(data.data(), int(n));
  Lz77Params params;
  params.min_match = f.min_match;
  params.long_order = f.long_order;
  params.log_ways = f.log_searches;
  params.hash_bits = f.hash_bits;
  Lz77Parser codes(data.data(), n, f.block_bits, params);
  co.setInput(&codes);
  co.compress();
  co.endSegment(reinterpret_cast<const char*>(digest.data()));
  co.endBlock();
}

}  // namespace qk
