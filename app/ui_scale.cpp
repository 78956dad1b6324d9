#include "app/ui_scale.h"

#include <FL/Fl.H>
#include <FL/x.H>

#include <cmath>
#include <cstdlib>

namespace {

const double kBaseDpi = 96.0;
const double kMinScale = 1.0;
const double kMaxScale = 4.0;

double g_scale = 1.0;

// A positive number that is the whole text (surrounding blanks allowed);
// 0 for anything else.
double positive_number(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (end == begin) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || !std::isfinite(value) || value <= 0) return 0;
  return value;
}

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

double scale_factor(const ScaleSettings& settings) {
  double from_dpi = positive_number(settings.xft_dpi) / kBaseDpi;
  double gdk = positive_number(settings.gdk_scale);
  // GDK_DPI_SCALE scales GTK's text on top of GDK_SCALE; alone it means
  // nothing to the window size, so it counts only with a window scale.
  double dpi_scale = positive_number(settings.gdk_dpi_scale);
  double from_gdk = gdk > 0 ? gdk * (dpi_scale > 0 ? dpi_scale : 1.0) : 0;
  double factor = from_dpi > from_gdk ? from_dpi : from_gdk;
  if (factor < kMinScale) factor = kMinScale;
  if (factor > kMaxScale) factor = kMaxScale;
  // Quarters: 1.25 and 1.5 are common desktop steps, and a factor like
  // 1.0417 (100 dpi) would only blur single-pixel lines.
  return std::round(factor * 4) / 4;
}

std::string xft_dpi_resource(const std::string& database) {
  size_t start = 0;
  std::string value;
  while (start < database.size()) {
    size_t end = database.find('\n', start);
    if (end == std::string::npos) end = database.size();
    std::string line = database.substr(start, end - start);
    size_t colon = line.find(':');
    // The last definition wins, as in Xrm.
    if (colon != std::string::npos && trimmed(line.substr(0, colon)) == "Xft.dpi")
      value = trimmed(line.substr(colon + 1));
    start = end + 1;
  }
  return value;
}

void init_ui_scale() {
  ScaleSettings settings;
  fl_open_display();
  if (fl_display) {
    if (const char* db = XResourceManagerString(fl_display)) settings.xft_dpi = xft_dpi_resource(db);
  }
  if (const char* v = std::getenv("GDK_SCALE")) settings.gdk_scale = v;
  if (const char* v = std::getenv("GDK_DPI_SCALE")) settings.gdk_dpi_scale = v;
#if FL_API_VERSION >= 10400
  // FLTK 1.4 scales every window by the desktop's factor itself; doing it
  // here as well would draw everything twice as large again.
  g_scale = 1.0;
#else
  g_scale = scale_factor(settings);
#endif
  FL_NORMAL_SIZE = scaled(14);
  Fl::scrollbar_size(scaled(16));
}

double ui_scale() { return g_scale; }

int scaled(int pixels) { return int(std::lround(pixels * g_scale)); }
