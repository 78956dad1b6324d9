// Method texts: what method_text makes, the block size field, and reading
// an expert text back.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "engine/block_method.h"

namespace {

TEST(BlockMethod, MethodTextForms) {
  const size_t kFull = (16u << 20) - 4096, kSmall = 100000;
  struct Case {
    int level, r, type;
    size_t n;
    const char* text;
    bool repeats = false;
  };
  const Case cases[] = {
      // level 0 stores; out-of-range levels are clamped
      {0, 200, 3, kFull, "0,0,0"},        {-1, 50, 1, kFull, "0,0,0"},
      {INT_MIN, 0, 0, kFull, "0,0,0"},     {6, 40, 2, kFull, "5,40,2"},
      {9, 9, 0, kFull, "5,9,0"},           {INT_MAX, 1, 1, kFull, "5,1,1"},
      // levels 3 and 5 leave the choice to libzpaq
      {5, 255, 3, kFull, "5,255,3"},       {3, 200, 0, kFull, "3,200,0"},
      // level 4: libzpaq's store, LZ77 and BWT below score 48 and from 900
      // on; between, its context mixing with the mixer widened to "m16"
      {4, 11, 3, kFull, "4,11,3"},         {4, 225, 0, kFull, "4,225,0"},
      {4, 17, 1, kFull, "x4,0ci1,1,1,1,2awm16"},
      {4, 100, 2, kFull, "x4,4ci1,1,1,1,2am16"},
      {4, 224, 3, kSmall, "x0,4ci1,1,1,1,2awm16"},
      // level 1: libzpaq's below R 64, our LZ77 search from there on
      {1, 0, 0, kFull, "1,0,0"},           {1, 63, 3, kFull, "1,63,3"},
      {1, 64, 0, kFull, "x4,1,4,12,0,16"}, {1, 150, 2, kFull, "x4,5,4,12,0,16"},
      {1, 150, 1, kSmall, "x0,1,4,12,0,12"},
      // level 2: libzpaq's below R 16; BWT for text and R >= 160, else
      // LZ77 with byte codes, both with an order-0 model
      {2, 15, 3, kFull, "2,15,3"},         {2, 16, 1, kFull, "x4,3c0"},
      {2, 100, 3, kFull, "x4,7c0"},        {2, 160, 0, kFull, "x4,3c0"},
      {2, 159, 0, kFull, "x4,2,8,0,6,25,1c0,0,511"},
      {2, 100, 2, kSmall, "x0,6,8,0,6,21,1c0,0,511"},
      // blocks of repeats: level 1's LZ77 with a small model from level 2
      // on, whatever R and the type say; E8E9 still for x86 code
      {0, 255, 0, kFull, "0,0,0", true},           {1, 255, 0, kFull, "x4,1,4,12,0,16", true},
      {1, 10, 0, kFull, "1,10,0", true},           {2, 255, 1, kFull, "x4,1,4,12,0,16ci1,1,1", true},
      {4, 255, 0, kFull, "x4,1,4,12,0,16ci1,1,1", true},
      {5, 30, 2, kSmall, "x0,5,4,12,0,12ci1,1,1", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qk::method_text(c.level, qk::BlockTraits{c.r, c.type, c.repeats}, c.n), c.text)
        << c.level << "," << c.r << "," << c.type << (c.repeats ? " repeats" : "") << " n=" << c.n;
}

// libzpaq refuses a block larger than its field allows, and a field one
// too large costs the LZ77 and BWT models twice the memory.
TEST(BlockMethod, BlockSizeFieldIsTheSmallestThatHoldsTheBlock) {
  EXPECT_EQ(qk::block_size_field(0), 0);
  for (int field = 0; field <= qk::kMaxBlockSizeField; ++field) {
    SCOPED_TRACE(field);
    const uint64_t limit = (uint64_t(1) << (20 + field)) - 4096;
    EXPECT_EQ(qk::block_size_field(limit), field);
    EXPECT_EQ(qk::block_size_field(limit + 1), field + 1);
  }
  EXPECT_EQ(qk::block_size_field(qk::kMaxBlockLength), qk::kMaxBlockSizeField);
}

TEST(BlockMethod, ExpertTextsReadBackIntoTheirFields) {
  qk::ExpertMethod e;
  ASSERT_TRUE(qk::parse_expert_method("x4,5,4,12,0,16", e));
  EXPECT_EQ(e.fields.block_bits, 4);
  EXPECT_EQ(e.fields.kind, qk::kKindLz77Bits + qk::kKindE8e9);
  EXPECT_TRUE(e.fields.e8e9());
  EXPECT_EQ(e.fields.base_kind(), qk::kKindLz77Bits);
  EXPECT_EQ(e.fields.min_match, 4);
  EXPECT_EQ(e.fields.long_order, 12);
  EXPECT_EQ(e.fields.log_searches, 0);
  EXPECT_EQ(e.fields.hash_bits, 16);
  EXPECT_EQ(e.fields.lookahead, 0);
  EXPECT_NE(e.config.find("pcomp"), std::string::npos);  // LZ77 needs a post-processor

  // Components after the numbers end them; the model keeps its own.
  ASSERT_TRUE(qk::parse_expert_method("x2,6,8,0,6,23,1c0,0,511", e));
  EXPECT_EQ(e.fields.lookahead, 1);
  EXPECT_EQ(e.fields.base_kind(), qk::kKindLz77Bytes);
  ASSERT_TRUE(qk::parse_expert_method("x0,3c0", e));
  EXPECT_EQ(e.fields.kind, qk::kKindBwt);
  EXPECT_FALSE(e.fields.e8e9());

  // expert_text is read back to the same fields.
  qk::MethodFields f{3, 6, 8, 0, 6, 24, 1};
  ASSERT_TRUE(qk::parse_expert_method(qk::expert_text(f), e));
  EXPECT_EQ(qk::expert_text(e.fields), qk::expert_text(f));

  // Texts libzpaq expands itself are not read, and `e` is left as it was.
  for (const char* other : {"1,200,0", "5", "0,0,0", "x", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(qk::parse_expert_method(other, e));
    EXPECT_EQ(e.fields.block_bits, 3);
  }
}

}  // namespace
