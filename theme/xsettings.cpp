/*
 * Reads the desktop's theme name from the XSETTINGS property. read_xsettings_theme() finds the
 * default screen's selection owner through atoms that already exist, fetches the property and
 * passes its bytes to parse_xsettings_theme(). That function runs parse_pass() once in the byte
 * order the data announces, and once more as big-endian if the first pass found nothing. Each pass
 * walks the setting records, checking every offset with fits() before Reader touches the bytes.
 */
#include "theme/xsettings.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdint>
#include <cstring>

namespace {

// A first byte equal to this means most significant byte first; any other value is read least
// significant first.
const unsigned char kMsbFirst = 0x42;  // 'B'

// Reader does no bounds checks of its own, so callers must check with fits() first. For example,
// bytes 01 02 give 0x0102 when msb is set and 0x0201 otherwise.
struct Reader {
  const unsigned char* data;
  bool msb;
  uint32_t u16(size_t at) const {
    return msb ? (uint32_t(data[at]) << 8) | data[at + 1]
               : (uint32_t(data[at + 1]) << 8) | data[at];
  }
  uint32_t u32(size_t at) const {
    const unsigned char* p = data + at;
    return msb ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
               : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
  }
};

bool is_theme_setting(const unsigned char* name, size_t len) {
  return len == 13 && (std::memcmp(name, "Net/ThemeName", 13) == 0 ||
                       std::memcmp(name, "Gtk/ThemeName", 13) == 0);
}

// True when `need` bytes starting at `at` lie inside the data; written so
// that no sum can wrap around.
bool fits(size_t size, size_t at, size_t need) {
  // Subtracting instead of adding keeps this from wrapping: with size 16, at 12 and need 4 it is
  // true, while at 20 fails on the first test before 16 - 20 could wrap.
  return at <= size && need <= size - at;
}

// One pass over the settings in the given byte order. A malformed setting
// ends the pass, but a name taken before it is kept.
std::string parse_pass(const unsigned char* data, size_t size, bool msb, int fmt,
                       unsigned long nitems, FILE* debug) {
  Reader rd{data, msb};
  // The caller has already checked that size is at least 12, so reading four bytes at offset 8
  // stays inside the data.
  uint32_t count = rd.u32(8);
  if (debug)
    std::fprintf(debug, "[xset] order=%02x msb=%d count=%u fmt=%d n=%lu\n", data[0],
                 msb ? 1 : 0, count, fmt, nitems);
  std::string name;
  // Records start at offset 12. A count outside 1 to 1000, or data under 16 bytes, yields an empty
  // name.
  if (count < 1 || count > 1000 || size < 16) return name;
  size_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    if (!fits(size, pos, 4)) break;
    unsigned type = data[pos];
    size_t name_len = rd.u16(pos + 2);
    if (name_len > 255 || !fits(size, pos + 4, name_len)) break;
    const unsigned char* setting_name = data + pos + 4;
    if (debug)
      std::fprintf(debug, "  rec type=%d name='%.*s'\n", int(type), int(name_len),
                   reinterpret_cast<const char*>(setting_name));
    // The name is padded to a multiple of four bytes: a 13-byte name takes 16, so the serial sits
    // at pos + 20.
    size_t serial_at = pos + 4 + ((name_len + 3) & ~size_t(3));
    if (!fits(size, serial_at, 4)) break;
    size_t value_at = serial_at + 4;
    // A type 0 value takes 4 bytes and a type 2 value takes 8; a type 1 value is a 4-byte length
    // followed by the string, padded to four bytes.
    if (type == 0) {
      if (!fits(size, value_at, 4)) break;
      pos = value_at + 4;
    } else if (type == 1) {
      if (!fits(size, value_at, 4)) break;
      size_t len = rd.u32(value_at);
      if (!fits(size, value_at + 4, len)) break;
      // Only the first matching theme setting is kept; later ones are still walked over but never
      // read.
      if (name.empty() && is_theme_setting(setting_name, name_len))
        name.assign(reinterpret_cast<const char*>(data + value_at + 4), len);
      pos = value_at + 4 + ((len + 3) & ~size_t(3));
    } else if (type == 2) {
      if (!fits(size, value_at, 8)) break;
      pos = value_at + 8;
    } else {
      break;
    }
  }
  return name;
}

}  // namespace

std::string parse_xsettings_theme(const unsigned char* data, size_t size, int fmt,
                                  unsigned long nitems, FILE* debug) {
  if (!data || size < 12) return "";
  std::string name = parse_pass(data, size, data[0] == kMsbFirst, fmt, nitems, debug);
  // Some managers have been seen to announce the wrong byte order; reading
  // once more as big-endian costs nothing when the first pass found nothing.
  if (name.empty()) name = parse_pass(data, size, true, fmt, nitems, debug);
  return name;
}

std::string read_xsettings_theme(FILE* debug) {
  Display* dpy = fl_display;
  if (debug) std::fprintf(debug, "[xset] display=%p\n", static_cast<void*>(dpy));
  if (!dpy) return "";

  char selection_name[64];
  std::snprintf(selection_name, sizeof selection_name, "_XSETTINGS_S%d", XDefaultScreen(dpy));
  // With only_if_exists set to True, XInternAtom returns None for an unknown atom instead of
  // creating it.
  Atom selection = XInternAtom(dpy, selection_name, True);
  if (debug) std::fprintf(debug, "[xset] sel=%lu\n", static_cast<unsigned long>(selection));
  if (selection == None) return "";

  Window owner = XGetSelectionOwner(dpy, selection);
  if (debug) std::fprintf(debug, "[xset] owner=%lx\n", static_cast<unsigned long>(owner));
  if (owner == None) return "";

  Atom settings = XInternAtom(dpy, "_XSETTINGS_SETTINGS", True);
  if (settings == None) return "";

  Atom type = None;
  int fmt = 0;
  unsigned long nitems = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so up to four megabytes are read from offset 0, and the
  // property is not deleted.
  int rc = XGetWindowProperty(dpy, owner, settings, 0, 0x100000, False, AnyPropertyType, &type,
                              &fmt, &nitems, &after, &data);
  if (debug)
    std::fprintf(debug, "[xset] rc=%d fmt=%d n=%lu type=%lu data=%p\n", rc, fmt, nitems,
                 static_cast<unsigned long>(type), static_cast<void*>(data));
  if (rc != Success || !data) return "";
  std::string name;
  // With format 8, nitems is the number of bytes, so it can serve as the size.
  if (fmt == 8 && nitems >= 12) name = parse_xsettings_theme(data, nitems, fmt, nitems, debug);
  XFree(data);
  return name;
}
