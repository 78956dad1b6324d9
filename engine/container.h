// container.h - the archive file: a 24-byte header, then ZPAQ blocks.
//
//   0  "QKZ1"          magic
//   4  u32 LE = 1      version
//   8  u64 LE          tar_size: length of the uncompressed tar stream
//  16  u64 LE          input_size: sum of the sizes of the files archived
//                      (files left out with a warning are not counted)
//  24  ZPAQ blocks, back to back; no index, no trailer.
//
// Readers find blocks by the ZPAQ locator tag followed by level 1 or 2 and
// block type 1. The same 18 bytes can occur inside a block that stored
// incompressible data verbatim, so a position found this way is only a
// candidate until decoding confirms it (extract/ does that).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qk {

constexpr size_t kHeaderSize = 24;
constexpr uint32_t kArcVersion = 1;
inline constexpr char kArcMagic[4] = {'Q', 'K', 'Z', '1'};
// libzpaq's locator tag, which opens every block: 13 bytes, then "zPQ".
inline constexpr unsigned char kBlockTag[16] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83, 0xD3,
                                                0x8C, 0xB2, 0x28, 0xB0, 0xD3, 0x7A, 0x50, 0x51};
constexpr size_t kBlockSigSize = 18;

struct ArcHeader {
  char magic[4] = {kArcMagic[0], kArcMagic[1], kArcMagic[2], kArcMagic[3]};
  uint32_t version = kArcVersion;
  uint64_t tar_size = 0;
  uint64_t input_size = 0;
};

void encode_header(const ArcHeader& h, unsigned char out[kHeaderSize]);
// True when the bytes hold our magic and version 1 (sizes are not checked).
bool decode_header(const unsigned char in[kHeaderSize], ArcHeader& h);

bool is_archive(const std::string& path);

// True when the file begins as the archives of other ZPAQ programs do: with
// the ZPAQ locator tag, or with a block's "zPQ" and no tag before it. Ours
// begin with kArcMagic, so no file is both.
bool is_other_zpaq(const std::string& path);

// The block start rule at p: tag, then level 1 or 2, then type 1.
bool is_block_start(const unsigned char* p);

// Bytes from a block start that could_hold_block looks at: the signature,
// the model header's size, its four array sizes, the component count and
// the first component's type. Every real block is much longer.
constexpr size_t kBlockProbeSize = 26;

// The block start rule at p, and model header fields a decoder would not
// refuse outright: array sizes of at most 2^32, and at least one component
// of a known type in a level-1 block. A file made of back-to-back
// signatures then yields no candidates to try.
bool could_hold_block(const unsigned char* p);

// Every position from offset 24 to the end of `f` that satisfies the rule
// (with `probe`, could_hold_block, which needs kBlockProbeSize bytes),
// ascending. Reads the file once, sequentially, in 1 MiB pieces.
std::vector<uint64_t> find_block_starts(std::FILE* f, bool probe = false);

}  // namespace qk
