/*
 * Turns a GTK style sheet's @define-color statements into four colours and a dark flag.
 * append_define_colors scans text for the keyword and decodes hex or rgb()/rgba() values into a
 * ColorList. colors_from_list then picks each colour through a table of names, falls back to fixed
 * values, and judges darkness by luminance. colors_for_theme uses the import walk of imports.h:
 * own_colors chooses between the sheet and a built-in palette, and dark_variant_colors looks at
 * gtk-dark.css only when the portal prefers dark and that result is light.
 */
#include "theme/colors.h"

#include <cctype>
#include <cstring>

#include "engine/paths.h"
#include "theme/imports.h"

const ThemeColors kLightPalette = {0xEEEEEE, 0xFFFFFF, 0x101010, 0x80A0D8, false};
const ThemeColors kDarkPalette = {0x2E2F33, 0x232427, 0xE6E6E6, 0x3D6EB4, true};

namespace {

const char kKeyword[] = "@define-color";
const size_t kKeywordLen = sizeof kKeyword - 1;

bool is_css_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
uint32_t rgb(uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; }

// "#" + digits at `at`; returns the digit count it would use (capped at 16),
// and stores the colour when the count is one GTK writes colours with.
bool parse_hex_color(const std::string& css, size_t at, size_t& digits, uint32_t& color) {
  if (at >= css.size() || css[at] != '#') return false;
  digits = 0;
  while (digits < 16 && at + 1 + digits < css.size() && hex_value(css[at + 1 + digits]) >= 0)
    ++digits;
  const char* d = css.data() + at + 1;
  auto pair = [&](size_t i) { return uint32_t(hex_value(d[i]) * 16 + hex_value(d[i + 1])); };
  switch (digits) {
    // Short forms repeat each digit: #abc gives 10 * 17 = 170 = 0xAA for red, so 0xAABBCC; a
    // fourth digit, for alpha, is ignored.
    case 3: case 4:
      color = rgb(hex_value(d[0]) * 17, hex_value(d[1]) * 17, hex_value(d[2]) * 17);
      return true;
    // The first three pairs are used: #112233ff gives 0x112233 and drops the alpha pair.
    case 6: case 8:
      color = rgb(pair(0), pair(2), pair(4));
      return true;
    // Only the top two digits of each channel count: with 12 digits group is 3, so the pairs start
    // at 0, 3 and 6.
    case 12: case 16: {
      size_t group = digits / 4;  // R, G, B, alpha of 3 or 4 digits each
      color = rgb(pair(0), pair(group), pair(2 * group));
      return true;
    }
    // Other counts, such as 5 or 7, give no colour; the caller then tries rgb() or rgba() up to
    // the next semicolon.
    default:
      return false;
  }
}

// rgb() channels are forced into 0..255 so each fits its byte: 300 becomes 255 and -5 becomes 0.
int clamp_channel(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

ColorList parse_define_colors_text(const std::string& css) {
  ColorList list;
  append_define_colors(css, list);
  return list;
}

// Each keyword is followed by optional space, a name of letters, digits, '_' and '-', more space,
// and then the value; with no name the entry is stored under an empty string.
void append_define_colors(const std::string& css, ColorList& list) {
  size_t pos = 0;
  while ((pos = css.find(kKeyword, pos)) != std::string::npos) {
    size_t at = pos + kKeywordLen;
    while (at < css.size() && is_css_space(css[at])) ++at;
    size_t name_start = at;
    while (at < css.size() && is_name_char(css[at])) ++at;
    std::string name = css.substr(name_start, at - name_start);
    while (at < css.size() && is_css_space(css[at])) ++at;
    size_t value = at;

    size_t digits = 0;
    uint32_t color = 0;
    if (parse_hex_color(css, value, digits, color)) {
      list.emplace_back(name, color);
      pos = value + 1 + digits;
      continue;
    }
    size_t semicolon = css.find(';', value);
    // No semicolon means no rgb() value; resuming at the value, which lies past this keyword,
    // keeps the loop moving.
    if (semicolon == std::string::npos) {
      pos = value;
      continue;
    }
    std::string text = css.substr(value, semicolon - value);
    int r = 0, g = 0, b = 0;
    // Only integer channels are read and alpha is ignored: rgba(10, 20, 30, 0.5) gives 0x0A141E,
    // while rgb(50%, ...) stops sscanf after one number and adds nothing.
    if (std::sscanf(text.c_str(), "rgba(%d, %d, %d", &r, &g, &b) == 3 ||
        std::sscanf(text.c_str(), "rgb(%d, %d, %d", &r, &g, &b) == 3)
      list.emplace_back(name, rgb(clamp_channel(r), clamp_channel(g), clamp_channel(b)));
    pos = semicolon;
  }
}

bool read_style_sheet(const std::string& path, std::string& text) {
  text.clear();
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  // Reads 64 KiB at a time until fread returns 0, which happens both at end of file and on error;
  // ferror then tells the two apart.
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) text.clear();
  return ok;
}

// Example: 0x808080 has 128 in every channel and the weights sum to 1, so the luminance is 128,
// which is not below 110, so the background is light.
bool is_dark_background(uint32_t bg) {
  double r = (bg >> 16) & 0xFF, g = (bg >> 8) & 0xFF, b = bg & 0xFF;
  return 0.2126 * r + 0.7152 * g + 0.0722 * b < 110;
}

namespace {

const char* const kBgNames[] = {"theme_bg_color", "bg_color", "window_bg_color", nullptr};

// First name of `names` (null-terminated) defined in the list, in the order
// of `names`; within one name the earliest definition wins.
bool pick(const ColorList& list, const char* const* names, uint32_t& out) {
  // Name order beats file order: a list with bg_color before theme_bg_color still yields
  // theme_bg_color's value.
  for (; *names; ++names)
    for (const auto& entry : list)
      if (entry.first == *names) {
        out = entry.second;
        return true;
      }
  return false;
}

}  // namespace

ThemeColors colors_from_list(const ColorList& list, FILE* debug) {
  static const char* const base_names[] = {"theme_base_color", "base_color", "content_bg_color",
                                           "view_bg_color", nullptr};
  static const char* const fg_names[] = {"theme_fg_color", "fg_color", "theme_text_color",
                                         "text_color", "window_fg_color", nullptr};
  static const char* const sel_names[] = {"theme_selected_bg_color", "selected_bg_color",
                                          "accent_bg_color", "accent_color", nullptr};
  // Each colour comes from the sheet or from a fixed fallback; base falls back to the bg just
  // chosen, not to the palette's base.
  ThemeColors c = kLightPalette;
  c.bg = 0xEEEEEE;
  bool bg_found = pick(list, kBgNames, c.bg);
  if (!pick(list, base_names, c.base)) c.base = c.bg;
  if (!pick(list, fg_names, c.fg)) c.fg = 0x101010;
  if (!pick(list, sel_names, c.sel)) c.sel = 0x80A0D8;
  // Without a background name in the list, dark stays false whatever the other colours are.
  c.dark = bg_found && is_dark_background(c.bg);
  if (debug)
    std::fprintf(debug, "[theme] bg=#%06x fg=#%06x base=#%06x sel=#%06x dark=%d\n", c.bg, c.fg,
                 c.base, c.sel, c.dark ? 1 : 0);
  return c;
}

bool defines_background(const ColorList& list) {
  uint32_t ignored;
  return pick(list, kBgNames, ignored);
}

namespace {

bool name_says_dark(const std::string& name) {
  std::string lower = name;
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return lower.find("dark") != std::string::npos;
}

// The theme as it stands, without the portal's preference.
ThemeColors own_colors(const ThemeDiscovery& theme, FILE* debug) {
  bool named_dark = theme.dark_variant || name_says_dark(theme.name);
  if (!theme.css.empty()) {
    ColorList list = read_sheet_colors(theme.css, debug);
    // A sheet without a background says nothing about light or dark: Debian's
    // Adwaita-dark only imports GTK's built-in sheet, which is not a file.
    // Its name then decides, as for a theme without a sheet.
    if (defines_background(list) || !named_dark) {
      ThemeColors c = colors_from_list(list, debug);
      // The GTK_THEME dark flag wins over luminance, even for a light-looking background.
      if (theme.dark_variant) c.dark = true;
      return c;
    }
  }
  return named_dark ? kDarkPalette : kLightPalette;
}

// What a light theme looks like when the desktop asks for dark: its
// gtk-dark.css when that has a dark background, else the dark palette.
ThemeColors dark_variant_colors(const ThemeDiscovery& theme, FILE* debug) {
  if (!theme.css.empty()) {
    std::string variant = qk::join_path(qk::dir_of(theme.css), "gtk-dark.css");
    ColorList list = read_sheet_colors(variant, debug);
    if (defines_background(list)) {
      ThemeColors c = colors_from_list(list, debug);
      // A gtk-dark.css with a light background is passed over in favour of the dark palette.
      if (c.dark) return c;
    }
  }
  return kDarkPalette;
}

}  // namespace

ThemeColors colors_for_theme(const ThemeDiscovery& theme, FILE* debug) {
  ThemeColors c = own_colors(theme, debug);
  // The portal preference can only darken: a result that is already dark is kept as it is.
  if (theme.portal_dark && !c.dark) c = dark_variant_colors(theme, debug);
  return c;
}

bool same_colors(const ThemeColors& a, const ThemeColors& b) {
  return a.bg == b.bg && a.base == b.base && a.fg == b.fg && a.sel == b.sel && a.dark == b.dark;
}
