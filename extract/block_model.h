// block_model.h - which model programs a block may make libzpaq run.
//
// A ZPAQ block carries two programs that libzpaq runs as generated machine
// code for every byte: the context-model program (HCOMP) in the block
// header, and the post-processor (PCOMP) at the front of the decoded data.
// A damaged or crafted program can loop without end or write without limit,
// and nothing can interrupt it: our reader and writer are never called
// while it spins. So a block runs only programs of the kind this program's
// compressor writes (libzpaq's own, for every method text
// for_each_block_method lists in engine/block_method.h):
//
//  - HCOMP may only jump forward, so every run ends within the program's
//    length, and its model may need no more memory than our largest one;
//  - PCOMP must be, byte for byte, one of the post-processors libzpaq
//    generates for those methods.
//
// Three of those post-processors (LZ77 and BWT combined with the E8E9
// filter) keep everything they rebuild in memory and write it only at the
// end; on damaged data their copy loops could spin for a long time without
// writing a byte, out of reach of cancellation and of the output bound.
// They are run as their plain sibling instead, which writes every byte as
// it makes it, and the E8E9 step is undone here by E8E9Undo.
#pragma once

#include <cstdint>
#include <string>

#include <libzpaq.h>

#include "extract/lz77_decode.h"

namespace qk {

extern const char* const kUnknownModel;  // ErrorCode::kUnknownModel's message

// Memory a block's model (both machines and all components) may ask for:
// level 5 on a 16 MiB block with two periodic models needs 364 MB.
constexpr double kModelMemoryCap = 512.0 * 1024 * 1024;

// Lowers the cap for the rest of the process (never above kModelMemoryCap;
// `bytes` <= 0 restores it). The extraction fuzzer lowers it for most
// inputs: a mutated header may ask for hundreds of megabytes, and under
// AddressSanitizer allocating and freeing that cost several times more
// than the whole extraction of a small archive.
void limit_model_memory(double bytes);

// Throws kUnknownModel unless the header read into `z` (by ZPAQL::read)
// passes the HCOMP rules above (with the memory cap in force).
void check_model(libzpaq::ZPAQL& z);

// A recognised post-processor. `run` holds what to feed the PostProcessor
// after the PROG byte: the two size bytes and the code to execute.
struct PostProgram {
  std::string run;
  bool e8e9 = false;  // undo E8E9 on the output (run is the plain sibling)
  bool bwt = false;   // expects a BWT block with its 4-byte index at the end
  bool lz77 = false;  // LZ77 codes that Lz77Decoder expands in run's place
  Lz77Format lz77_format;
};

// `code`: the two size bytes and the program, as they arrive at the front
// of the decoded data. Throws kUnknownModel when it is none of ours.
const PostProgram& find_post_program(const std::string& code);

// Streaming inverse of libzpaq's E8E9 filter: relative x86 call and jump
// targets back to their original form, exactly as libzpaq's own
// post-processor does it over the whole buffer at the end of a segment.
// Bytes move through a four-byte window.
class E8E9Undo {
 public:
  template <class Emit>
  void put(unsigned char c, Emit&& emit) {
    if (held_ == 4) {
      // win_[0] sits at pos_; c is the byte four places after it.
      if ((win_[0] & 254) == 232 && ((c + 1) & 254) == 0) {
        uint32_t x = win_[1] | uint32_t(win_[2]) << 8 | uint32_t(win_[3]) << 16;
        x -= pos_;
        win_[1] = uint8_t(x);
        win_[2] = uint8_t(x >> 8);
        win_[3] = uint8_t(x >> 16);
      }
      emit(win_[0]);
      win_[0] = win_[1];
      win_[1] = win_[2];
      win_[2] = win_[3];
      held_ = 3;
      ++pos_;
    }
    win_[held_++] = c;
  }
  // End of a segment: the last four bytes pass unchanged.
  template <class Emit>
  void finish(Emit&& emit) {
    for (int i = 0; i < held_; ++i) emit(win_[i]);
    held_ = 0;
    pos_ = 0;
  }

 private:
  unsigned char win_[4] = {0, 0, 0, 0};
  int held_ = 0;
  uint32_t pos_ = 0;
};

}  // namespace qk
