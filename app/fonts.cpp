#include "app/fonts.h"

#include <FL/Fl.H>
#include <fontconfig/fontconfig.h>

#include <map>
#include <memory>

namespace {

// FLTK's Xft names carry the style as their first character: ' ' plain,
// 'B' bold, 'I' italic, 'P' bold italic; the family follows.
struct FontName {
  char style;
  std::string family;
};

FontName split_name(Fl_Font font) {
  const char* name = Fl::get_font(font);
  if (!name || !*name) return {' ', "sans"};
  if (name[0] == ' ' || name[0] == 'B' || name[0] == 'I' || name[0] == 'P')
    return {name[0], name + 1};
  return {' ', name};
}

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FontSetFree {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
using FontSet = std::unique_ptr<FcFontSet, FontSetFree>;

Pattern pattern_for(const FontName& name) {
  Pattern p(FcPatternCreate());
  FcPatternAddString(p.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(name.family.c_str()));
  if (name.style == 'B' || name.style == 'P') FcPatternAddInteger(p.get(), FC_WEIGHT, FC_WEIGHT_BOLD);
  if (name.style == 'I' || name.style == 'P') FcPatternAddInteger(p.get(), FC_SLANT, FC_SLANT_ITALIC);
  FcConfigSubstitute(nullptr, p.get(), FcMatchPattern);
  FcDefaultSubstitute(p.get());
  return p;
}

size_t covered(FcPattern* font, const std::vector<uint32_t>& chars) {
  FcCharSet* set = nullptr;
  if (FcPatternGetCharSet(font, FC_CHARSET, 0, &set) != FcResultMatch) return 0;
  size_t n = 0;
  for (uint32_t c : chars)
    if (FcCharSetHasChar(set, c)) ++n;
  return n;
}

// The font family fontconfig prefers for `name` that draws most of
// `chars`: its first choice when that has them all, as Xft would open.
std::string family_for(const FontName& name, const std::vector<uint32_t>& chars) {
  if (!FcInit()) return name.family;
  Pattern pattern = pattern_for(name);
  FcResult result;
  FontSet fonts(FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
  if (!fonts) return name.family;
  std::string best = name.family;
  size_t best_count = 0;
  for (int i = 0; i < fonts->nfont; ++i) {
    size_t n = covered(fonts->fonts[i], chars);
    if (i == 0 && n == chars.size()) return name.family;  // what Xft opens has them all
    if (n <= best_count) continue;
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) continue;
    best = reinterpret_cast<const char*>(family);
    best_count = n;
    if (n == chars.size()) break;
  }
  return best;
}

bool needs_checking(const std::vector<uint32_t>& chars) {
  // Every face the desktop would pick has ASCII; most texts are only that.
  for (uint32_t c : chars)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

std::vector<uint32_t> code_points(const std::string& utf8) {
  std::vector<uint32_t> out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t n = utf8.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    uint32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((s[i + size_t(k)] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (s[i + size_t(k)] & 0x3F);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += size_t(len);
  }
  return out;
}

Fl_Font font_for_text(const std::string& text, Fl_Font base) {
  std::vector<uint32_t> chars = code_points(text);
  if (!needs_checking(chars)) return base;
  std::vector<uint32_t> wanted;
  for (uint32_t c : chars)
    if (c > ' ') wanted.push_back(c);
  FontName name = split_name(base);
  std::string family = family_for(name, wanted);
  if (family == name.family) return base;
  // One FLTK font number per face and style for the life of the program:
  // FLTK keeps the name pointer, and its sizes are cached per number.
  static std::map<std::string, Fl_Font> registered;  // its keys are the names FLTK holds
  static Fl_Font next_free = FL_FREE_FONT;
  auto inserted = registered.emplace(std::string(1, name.style) + family, next_free);
  if (inserted.second) {
    Fl::set_font(next_free, inserted.first->first.c_str());
    ++next_free;
  }
  return inserted.first->second;
}
