#include "compress/block_compress.h"

#include <cstring>

#include "compress/lz77_parser.h"

// libzpaq exports these two but its header does not declare them.
namespace libzpaq {
std::string makeConfig(const char* method, int args[]);
void e8e9(unsigned char* buf, int n);
}  // namespace libzpaq

namespace qk {
namespace {

// The fields of an expert method text, as makeConfig reads them.
enum MethodField { kBlockBits, kKind, kMinMatch, kLongOrder, kLogSearches, kHashBits, kLookahead };
constexpr int kKindLz77Bits = 1;  // LZ77 with variable-length codes
constexpr int kKindE8e9 = 4;      // added to a kind: E8E9 first

bool is_level1_lz77(const int args[9]) {
  return (args[kKind] == kKindLz77Bits || args[kKind] == kKindLz77Bits + kKindE8e9) &&
         args[kLookahead] == 0;
}

}  // namespace

void compress_block_bytes(libzpaq::StringBuffer& data, libzpaq::Writer& out,
                          const std::string& method, const char* name) {
  int args[9] = {0};
  // makeConfig reads only the expert form; libzpaq expands the others.
  const std::string config = method.size() > 1 && method[0] == 'x'
                                 ? libzpaq::makeConfig(method.c_str(), args) : "";
  if (config.empty() || !is_level1_lz77(args)) {
    libzpaq::compressBlock(&data, &out, method.c_str(), name, nullptr, true);
    return;
  }
  const size_t n = data.size();
  libzpaq::SHA1 sha1;
  sha1.write(data.c_str(), int64_t(n));
  char checksum[20];
  std::memcpy(checksum, sha1.result(), sizeof checksum);

  libzpaq::Compressor co;
  co.setOutput(&out);
  co.writeTag();
  libzpaq::StringBuffer pcomp_command;
  co.startBlock(config.c_str(), args, &pcomp_command);
  co.startSegment(name, std::to_string(n).c_str());
  if (args[kKind] & kKindE8e9) libzpaq::e8e9(data.data(), int(n));
  Lz77Params params;
  params.min_match = args[kMinMatch];
  params.long_order = args[kLongOrder];
  params.log_ways = args[kLogSearches];
  params.hash_bits = args[kHashBits];
  Lz77Parser codes(data.data(), n, args[kBlockBits], params);
  co.setInput(&codes);
  co.compress();
  co.endSegment(checksum);
  co.endBlock();
}

}  // namespace qk
