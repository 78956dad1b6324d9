// block_compress.h - one ZPAQ block from one block of input.
//
// compress_block_bytes writes what libzpaq's compressBlock writes for the
// same method text (a block tag, the model, a segment named `name`, or
// unnamed with a null name, whose comment is the input size, then the
// coded data and its SHA-1), with two differences: the SHA-1 comes from
// libcrypto (engine/sha1.h), the same digest faster, and level-1 LZ77
// methods ("xB,1,..." and "xB,5,...", no look-ahead; read by
// parse_expert_method, engine/block_method.h) are parsed by Lz77Parser
// (lz77_parser.h) instead of libzpaq's parser. The block is the same kind
// either way: the model and post-processor come from libzpaq's makeConfig,
// so any ZPAQ reader extracts it.
//
// Like compressBlock, it may change `data` (the E8E9 filter runs in place).
// libzpaq reports failures by throwing (see engine/adapters.h).
#pragma once

#include <string>

#include <libzpaq.h>

namespace qk {

void compress_block_bytes(libzpaq::StringBuffer& data, libzpaq::Writer& out,
                          const std::string& method, const char* name);

}  // namespace qk
