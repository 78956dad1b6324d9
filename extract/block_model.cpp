#include "extract/block_model.h"

#include <map>
#include <vector>

#include "engine/error.h"

namespace libzpaq {
// Turns a method text ("x4,2,12" and so on) into model source; compress()
// uses it for every block, so it is the authority on what our blocks hold.
std::string makeConfig(const char* method, int args[]);
}  // namespace libzpaq

namespace qk {

const char* const kUnknownModel = error_text(ErrorCode::kUnknownModel);

namespace {

// ZPAQL opcodes that change the program counter.
constexpr int kJumpIfTrue = 39, kJumpIfFalse = 47, kJump = 63, kLongJump = 255;

int instruction_length(int op) { return op == kLongJump ? 3 : (op & 7) == 7 ? 2 : 1; }

[[noreturn]] void unknown_model() { throw_error(ErrorCode::kUnknownModel); }

void check_forward_only(libzpaq::ZPAQL& z) {
  const int begin = z.hbegin, end = z.hend;
  std::vector<bool> starts(size_t(end - begin) + 1, false);
  for (int pc = begin; pc < end; pc += instruction_length(z.header[pc])) starts[size_t(pc - begin)] = true;
  starts[size_t(end - begin)] = true;  // falling off the end is libzpaq's error, not a loop
  for (int pc = begin; pc < end; pc += instruction_length(z.header[pc])) {
    const int op = z.header[pc];
    int target;
    if (op == kJumpIfTrue || op == kJumpIfFalse || op == kJump) {
      target = pc + 2 + static_cast<signed char>(z.header[pc + 1]);
      if (target < pc + 2) unknown_model();
    } else if (op == kLongJump) {
      target = begin + z.header[pc + 1] + 256 * z.header[pc + 2];
      if (target <= pc) unknown_model();
    } else {
      continue;
    }
    if (target > end || !starts[size_t(target - begin)]) unknown_model();
  }
}

struct Discard : libzpaq::Writer {
  void put(int) override {}
};

struct Collect : libzpaq::Writer {
  std::string bytes;
  void put(int c) override { bytes.push_back(char(c)); }
};

// The post-processor (size bytes and code) libzpaq generates for a method.
std::string post_code(int block_bits, int kind, int min_match) {
  std::string method = "x" + std::to_string(block_bits) + "," + std::to_string(kind) + "," +
                       std::to_string(min_match);
  int args[9] = {0};
  std::string config = libzpaq::makeConfig(method.c_str(), args);
  libzpaq::ZPAQL hcomp, pcomp;
  Discard command;
  libzpaq::Compiler(config.c_str(), args, hcomp, pcomp, &command);
  Collect code;
  pcomp.write(&code, true);
  return code.bytes;
}

using ProgramTable = std::map<std::string, PostProgram>;

// Every post-processor our compressor can make libzpaq write: block sizes
// 2^0..2^4 MiB (the library cuts at 16 MiB), LZ77 with variable-length
// codes (1), byte-aligned LZ77 (2) with the minimum matches levels 2 to 4
// use (4, 5, 8 and 12; it is a constant of the program), BWT (3), each with
// E8E9 (+4) or without. E8E9 alone (4) writes as it goes and needs no
// stand-in.
ProgramTable build_programs() {
  ProgramTable table;
  for (int bits = 0; bits <= 4; ++bits) {
    for (int kind = 1; kind <= 3; ++kind) {
      for (int min_match : {4, 5, 8, 12}) {
        PostProgram plain;
        plain.run = post_code(bits, kind, min_match);
        plain.bwt = kind == 3;
        PostProgram filtered = plain;
        filtered.e8e9 = true;
        table.emplace(post_code(bits, kind + 4, min_match), filtered);
        table.emplace(plain.run, plain);
      }
    }
    PostProgram e8e9_alone;
    e8e9_alone.run = post_code(bits, 4, 0);
    table.emplace(e8e9_alone.run, e8e9_alone);
  }
  return table;
}

}  // namespace

void check_model(libzpaq::ZPAQL& z) {
  if (z.memory() > kModelMemoryCap) unknown_model();
  check_forward_only(z);
}

const PostProgram& find_post_program(const std::string& code) {
  static const ProgramTable programs = build_programs();
  auto it = programs.find(code);
  if (it == programs.end()) unknown_model();
  return it->second;
}

}  // namespace qk
