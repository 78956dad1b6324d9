/*
 * Works out the desktop's GTK theme name and the path of its gtk.css. discover_theme tries
 * GTK_THEME first, split into a name and a dark flag. When that gives no name it uses the
 * XSETTINGS theme, and then it searches the directories from theme_dirs with find_style_sheet.
 */
#include "theme/discover.h"

#include <sys/stat.h>

#include <cstdlib>

#include "engine/paths.h"
#include "theme/xsettings.h"

void split_gtk_theme(const std::string& value, std::string& name, bool& dark_variant) {
  name = value;
  dark_variant = false;
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return;
  // rfind splits at the last colon, and the suffix must be exactly "dark": "Foo:" gives the name
  // "Foo" without the flag.
  dark_variant = value.compare(colon + 1, std::string::npos, "dark") == 0;
  name = value.substr(0, colon);
}

std::vector<std::string> theme_dirs(const char* home, const char* xdg_data_home,
                                    const char* xdg_data_dirs) {
  std::vector<std::string> dirs;
  std::string home_text = home ? home : "";
  if (xdg_data_home && *xdg_data_home)
    dirs.push_back(std::string(xdg_data_home) + "/themes");
  else
    dirs.push_back(home_text + "/.local/share/themes");
  // ~/.themes is added only when HOME is set; an empty XDG_DATA_HOME counts as unset.
  if (home) dirs.push_back(home_text + "/.themes");
  if (xdg_data_dirs)
    for (const std::string& dir : qk::split_search_path(xdg_data_dirs)) dirs.push_back(dir + "/themes");
  // Listed even when XDG_DATA_DIRS named it: it is where Debian puts themes,
  // and a duplicate costs only four failed stat calls.
  dirs.push_back("/usr/share/themes");
  return dirs;
}

std::string find_style_sheet(const std::string& name, const std::vector<std::string>& dirs) {
  static const char* const subdirs[] = {"gtk-3.0", "gtk-3.20", "gtk-4.0", "gtk-2.0"};
  // Directories are the outer loop, so a theme in an earlier directory wins even when only its
  // gtk-2.0 folder has a gtk.css; stat only checks that the path exists.
  for (const std::string& dir : dirs) {
    for (const char* sub : subdirs) {
      std::string path = dir + "/" + name + "/" + sub + "/gtk.css";
      struct stat st;
      if (stat(path.c_str(), &st) == 0) return path;
    }
  }
  return "";
}

FILE* theme_debug_stream() {
  return std::getenv("QKPACK_DEBUG_THEME") ? stderr : nullptr;
}

ThemeDiscovery discover_theme(FILE* debug) {
  ThemeDiscovery found;
  const char* gtk_theme = std::getenv("GTK_THEME");
  if (gtk_theme && *gtk_theme) split_gtk_theme(gtk_theme, found.name, found.dark_variant);
  // GTK_THEME=":dark" names no theme but still asks for the dark variant,
  // so the desktop's own theme is looked up as well.
  if (found.name.empty()) found.name = read_xsettings_theme(debug);
  if (!found.name.empty())
    found.css = find_style_sheet(found.name, theme_dirs(std::getenv("HOME"),
                                                        std::getenv("XDG_DATA_HOME"),
                                                        std::getenv("XDG_DATA_DIRS")));
  if (debug)
    std::fprintf(debug, "[theme] name='%s' css='%s'\n", found.name.c_str(), found.css.c_str());
  return found;
}
