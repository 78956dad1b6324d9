#include "engine/block_method.h"

#include <cctype>
#include <set>

// Turns an expert method text into model source; libzpaq exports it but its
// header does not declare it. Every block libzpaq compresses goes through
// it, so it is the authority on what a method text means.
namespace libzpaq {
std::string makeConfig(const char* method, int args[]);
}  // namespace libzpaq

namespace qk {
namespace {

// libzpaq orders its choices by one score, R * 4 + t.
int score(const BlockTraits& t) { return t.redundancy * 4 + t.type; }

std::string expert_prefix(int field) { return "x" + std::to_string(field) + ","; }

// The E8E9 filter pays off on x86 code only.
int e8e9_for(const BlockTraits& t) { return (t.type & kTypeX86) ? kKindE8e9 : 0; }

// Level 1, LZ77 with bit codes. For redundant blocks (R >= 64) our own
// parser (compress/lz77_parser.h) replaces libzpaq's, which probes 8 places
// that share the next 5 bytes in a table of 2^24 entries: ours looks for a
// match of 12 bytes, then of 4, one place each in tables of 2^16
// (2^(12+B)) entries, plus sampled positions for far repeats, with one byte
// of look-ahead. On the mixed blocks of our benchmark that is 3% smaller
// than libzpaq's own level 1, in about half the time.
std::string level1_method(const BlockTraits& t, int field) {
  if (score(t) < 256) return "";
  return expert_prefix(field) + std::to_string(kKindLz77Bits + e8e9_for(t)) + ",4,12,0," +
         std::to_string(12 + field);
}

// Level 2. libzpaq's level 2 is LZ77 with a long suffix-array search and no
// model: on 16 MiB blocks of text and programs that is slower than
// modelling them with one component, and its output is a quarter larger.
// So compressible blocks get level 3's choice with its model cut
// to that component: text and very redundant data are sorted (BWT) and
// coded by an order-0 model; other data is LZ77 with byte codes (matches
// of 8 or more, suffix-array search), its literals coded by an order-0
// model. Blocks that hardly compress keep libzpaq's store and fast LZ77.
std::string level2_method(const BlockTraits& t, int field) {
  if (score(t) < 64) return "";
  const std::string b = expert_prefix(field);
  if ((t.type & kTypeText) || score(t) >= 640) return b + std::to_string(kKindBwt + e8e9_for(t)) + "c0";
  return b + std::to_string(kKindLz77Bytes + e8e9_for(t)) + ",8,0,6," + std::to_string(21 + field) +
         ",1c0,0,511";
}

// Level 4's context mixing: libzpaq's own model for scores 48 to 899 (a
// chain of orders 0 to 6, a match model, for text a word model, and one
// mixer), but the mixer picks its weights by the previous byte as well as
// by the bits of this one ("m16" for libzpaq's "m"). Level 4 cuts 16 MiB
// blocks where zpaq's -m4 takes 64 MB, and with libzpaq's model our archive
// of the pipeline benchmark's mixed data was 0.19% larger than zpaq's; the
// wider mixer saves 0.28% of a 16 MiB sample of that data at no cost in
// time we could measure. Scores outside that range keep libzpaq's choice
// (store, LZ77 or BWT).
std::string level4_method(const BlockTraits& t, int field) {
  if (score(t) < 48 || score(t) >= 900) return "";
  return expert_prefix(field) + std::to_string(e8e9_for(t)) + "ci1,1,1,1,2a" +
         ((t.type & kTypeText) ? "w" : "") + "m16";
}

// Levels 2 to 5, blocks that are nearly all repeats (a file's zero runs,
// the copies of one piece of data). Every model above level 1 costs the
// same per input byte whatever the byte, so a 16 MiB block of zeros took
// as long as one of text while LZ77 alone reduces it to a few hundred
// match codes. Such blocks get level 1's parse, whose matches jump over
// the repeats, with a small model over the codes only: contexts of orders
// 0 to 3 learn the match codes that recur, which keeps a 16 MiB block of
// zeros at about 600 bytes (no model: 1.7 KB).
std::string repeats_method(const BlockTraits& t, int field) {
  return expert_prefix(field) + std::to_string(kKindLz77Bits + e8e9_for(t)) + ",4,12,0," +
         std::to_string(12 + field) + "ci1,1,1";
}

// What libzpaq's compressBlock expands "L,R,t" into, as far as the
// post-processor goes: the kind and the minimum match (only byte-coded
// LZ77's post-processor depends on it) for its score R * 4 + t, or 512
// for a bare "L". The thresholds are libzpaq's.
struct Expansion {
  int kind = kKindNone;
  int min_match = 0;
};

Expansion libzpaq_expansion(int level, int score) {
  const int e8e9 = (score & kTypeX86) ? kKindE8e9 : 0;
  auto lz = [&](int kind, int min_match) { return Expansion{kind + e8e9, min_match}; };
  switch (level) {
    case 0:
      return {};
    case 1:
      return score < 40 ? Expansion{} : lz(kKindLz77Bits, score < 256 ? 4 : score < 960 ? 5 : 6);
    case 2:
      return score < 32 ? Expansion{} : lz(kKindLz77Bits, 4);
    case 3:
      if (score < 20) return {};
      if (score < 48) return lz(kKindLz77Bits, 4);
      if (score >= 640 || (score & kTypeText)) return lz(kKindBwt, 0);
      return lz(kKindLz77Bytes, 12);
    case 4:
      if (score < 12) return {};
      if (score < 24) return lz(kKindLz77Bits, 4);
      if (score < 48) return lz(kKindLz77Bytes, 5);
      if (score < 900) return lz(kKindNone, 0);  // context mixing
      return lz(kKindBwt, 0);
    default:
      return lz(kKindNone, 0);  // context mixing
  }
}

}  // namespace

int block_size_field(uint64_t n) {
  int field = 0;
  while (block_size_limit(field) < n) ++field;
  return field;
}

std::string method_text(int level, const BlockTraits& traits, size_t n) {
  int l = level < 0 ? 0 : level > kMaxMethodLevel ? kMaxMethodLevel : level;
  if (l == 0) return "0,0,0";
  if (l >= 2 && traits.repeats) return repeats_method(traits, block_size_field(n));
  std::string own = l == 1 ? level1_method(traits, block_size_field(n))
                  : l == 2 ? level2_method(traits, block_size_field(n))
                  : l == 4 ? level4_method(traits, block_size_field(n))
                           : "";
  if (!own.empty()) return own;
  return std::to_string(l) + "," + std::to_string(traits.redundancy) + "," +
         std::to_string(traits.type);
}

void for_each_block_method(const std::function<void(const std::string&)>& fn) {
  // The expert forms depend on the block size field, the others do not:
  // one representative size per field value, each text listed once.
  std::set<std::string> all;
  for (int field = 0; field <= kMaxBlockSizeField; ++field) {
    const size_t n = field == 0 ? 0 : size_t(block_size_limit(field - 1)) + 1;
    all.insert(method_text(0, BlockTraits(), n));
    for (int l = 1; l <= kMaxMethodLevel; ++l)
      for (int r = 0; r <= kMaxRedundancy; ++r)
        for (int t = 0; t <= (kTypeText | kTypeX86); ++t)
          for (bool repeats : {false, true}) all.insert(method_text(l, BlockTraits{r, t, repeats}, n));
  }
  for (const std::string& m : all) fn(m);
}

bool parse_expert_method(const std::string& method, ExpertMethod& out) {
  if (method.size() < 2 || method[0] != 'x') return false;
  ExpertMethod e;
  e.config = libzpaq::makeConfig(method.c_str(), e.args);
  e.fields = MethodFields{e.args[0], e.args[1], e.args[2], e.args[3], e.args[4], e.args[5], e.args[6]};
  out = std::move(e);
  return true;
}

std::string expert_text(const MethodFields& f) {
  return expert_prefix(f.block_bits) + std::to_string(f.kind) + "," + std::to_string(f.min_match) + "," +
         std::to_string(f.long_order) + "," + std::to_string(f.log_searches) + "," +
         std::to_string(f.hash_bits) + "," + std::to_string(f.lookahead);
}

MethodFields post_fields(const std::string& method, int field) {
  MethodFields post;
  post.block_bits = field;
  ExpertMethod expert;
  if (parse_expert_method(method, expert)) {
    post.block_bits = expert.fields.block_bits;
    post.kind = expert.fields.kind;
    post.min_match = expert.fields.min_match;
  } else if (!method.empty() && std::isdigit(static_cast<unsigned char>(method[0]))) {
    // libzpaq reads "L,R,t" as digits and separators; "L" alone scores 512.
    int commas = 0, arg[3] = {0, 0, 0};
    for (size_t i = 1; i < method.size() && commas < 3; ++i) {
      if (method[i] == ',' || method[i] == '.') ++commas;
      else if (std::isdigit(static_cast<unsigned char>(method[i]))) arg[commas] = arg[commas] * 10 + method[i] - '0';
    }
    const Expansion x = libzpaq_expansion(method[0] - '0', commas == 0 ? 512 : arg[1] * 4 + arg[2]);
    post.kind = x.kind;
    post.min_match = x.min_match;
  }
  return post;
}

}  // namespace qk
