#include "extract/block_model.h"

#include <atomic>
#include <map>
#include <vector>

#include "engine/block_method.h"
#include "engine/error.h"

namespace qk {

const char* const kUnknownModel = error_text(ErrorCode::kUnknownModel);

namespace {

// ZPAQL opcodes that change the program counter.
constexpr int kJumpIfTrue = 39, kJumpIfFalse = 47, kJump = 63, kLongJump = 255;

int instruction_length(int op) { return op == kLongJump ? 3 : (op & 7) == 7 ? 2 : 1; }

[[noreturn]] void unknown_model() { throw_error(ErrorCode::kUnknownModel); }

// Read by every decode worker; written only by limit_model_memory.
std::atomic<double> g_model_memory_cap{kModelMemoryCap};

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

// The post-processor (size bytes and code) libzpaq generates for the
// expert method of these fields.
std::string post_code(const MethodFields& fields) {
  ExpertMethod method;
  parse_expert_method(expert_text(fields), method);
  libzpaq::ZPAQL hcomp, pcomp;
  Discard command;
  libzpaq::Compiler(method.config.c_str(), method.args, hcomp, pcomp, &command);
  Collect code;
  pcomp.write(&code, true);
  return code.bytes;
}

using ProgramTable = std::map<std::string, PostProgram>;

// Every post-processor our compressor can make libzpaq write: that of every
// method text for_each_block_method lists, at every block size field
// libzpaq may give it. One combined with E8E9 runs as its plain sibling (the
// same kind without the filter); E8E9 alone writes as it goes and needs no
// stand-in.
ProgramTable build_programs() {
  std::map<std::string, MethodFields> posts;  // by expert text, each once
  for_each_block_method([&](const std::string& method) {
    for (int field = 0; field <= kMaxBlockSizeField; ++field) {
      const MethodFields post = post_fields(method, field);
      if (post.kind != kKindNone) posts.emplace(expert_text(post), post);
    }
  });
  ProgramTable table;
  for (const auto& entry : posts) {
    const MethodFields& written = entry.second;
    MethodFields plain = written;
    plain.kind = written.base_kind();
    PostProgram program;
    program.e8e9 = written.e8e9() && plain.kind != kKindNone;
    program.bwt = plain.kind == kKindBwt;
    program.lz77 = plain.kind == kKindLz77Bits || plain.kind == kKindLz77Bytes;
    program.lz77_format = Lz77Format{plain.kind == kKindLz77Bits, written.block_bits, written.min_match};
    program.run = post_code(program.e8e9 ? plain : written);
    table.emplace(post_code(written), program);
  }
  return table;
}

}  // namespace

void limit_model_memory(double bytes) {
  g_model_memory_cap.store(bytes > 0 && bytes < kModelMemoryCap ? bytes : kModelMemoryCap);
}

void check_model(libzpaq::ZPAQL& z) {
  if (z.memory() > g_model_memory_cap.load(std::memory_order_relaxed)) unknown_model();
  check_forward_only(z);
}

const PostProgram& find_post_program(const std::string& code) {
  static const ProgramTable programs = build_programs();
  auto it = programs.find(code);
  if (it == programs.end()) unknown_model();
  return it->second;
}

}  // namespace qk
