#include "compress/block_compress.h"

#include <cstring>

#include "compress/lz77_parser.h"
#include "engine/block_method.h"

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

}  // namespace

void compress_block_bytes(libzpaq::StringBuffer& data, libzpaq::Writer& out,
                          const std::string& method, const char* name) {
  // libzpaq expands the texts that are not in the expert form itself.
  ExpertMethod expert;
  if (!parse_expert_method(method, expert) || !is_level1_lz77(expert.fields)) {
    libzpaq::compressBlock(&data, &out, method.c_str(), name, nullptr, true);
    return;
  }
  const MethodFields& f = expert.fields;
  const size_t n = data.size();
  libzpaq::SHA1 sha1;
  sha1.write(data.c_str(), int64_t(n));
  char checksum[20];
  std::memcpy(checksum, sha1.result(), sizeof checksum);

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
  co.endSegment(checksum);
  co.endBlock();
}

}  // namespace qk
