// Names in other scripts get a face that has their glyphs.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <fontconfig/fontconfig.h>

#include <string>
#include <vector>

#include "app/fonts.h"

TEST(Fonts, CodePointsOfUtf8) {
  struct Case {
    std::string text;
    std::vector<uint32_t> points;
  };
  const Case cases[] = {
      {"", {}},
      {"ab", {'a', 'b'}},
      {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
      {"\xE6\x97\xA5\xE6\x9C\xAC", {0x65E5, 0x672C}},  // 日本
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xE6\x97", {0xE6, 0x97}},                      // cut short: bytes stand for themselves
      {"\xFF" "a", {0xFF, 'a'}},
      {"\xC3(", {0xC3, '('}},
  };
  for (const Case& c : cases) EXPECT_EQ(code_points(c.text), c.points) << c.text;
}

// The face chosen for a text must have each of its characters, as
// fontconfig reports them (scripts/setup.sh --test installs a CJK font).
bool family_has(const std::string& family, const std::vector<uint32_t>& chars) {
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result;
  FcPattern* match = FcFontMatch(nullptr, p, &result);
  FcPatternDestroy(p);
  FcCharSet* set = nullptr;
  bool all = match && FcPatternGetCharSet(match, FC_CHARSET, 0, &set) == FcResultMatch;
  for (uint32_t c : chars) all = all && FcCharSetHasChar(set, c);
  if (match) FcPatternDestroy(match);
  return all;
}

TEST(Fonts, ATextTheDefaultFaceLacksGetsOneThatHasIt) {
  EXPECT_EQ(font_for_text("plain ascii.txt", FL_HELVETICA), FL_HELVETICA);
  const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC.txt";  // 日本.txt
  ASSERT_FALSE(family_has("sans", code_points("\xE6\x97\xA5")))
      << "the default face has the glyphs already: nothing to test";
  Fl_Font font = font_for_text(cjk, FL_HELVETICA);
  ASSERT_NE(font, FL_HELVETICA);
  const std::string name = Fl::get_font(font);
  EXPECT_EQ(name[0], ' ');  // plain, as FL_HELVETICA
  EXPECT_TRUE(family_has(name.substr(1), {0x65E5, 0x672C, '.', 't', 'x'})) << name;
  // The same face again, and its bold for a bold widget.
  EXPECT_EQ(font_for_text("\xE6\x9C\xAC", FL_HELVETICA), font);
  Fl_Font bold = font_for_text(cjk, FL_HELVETICA_BOLD);
  EXPECT_EQ(std::string(Fl::get_font(bold)), "B" + name.substr(1));
}
