/*
 * Makes the installed hicolor PNG icons the default icons of every window. icon_data_dirs lists
 * the directories to search, in order, from the program's own location and the XDG variables;
 * find_icon_files takes the sizes found in the first directory that has any; set_window_icons
 * loads them and hands the usable ones to FLTK, so it must run before the first window is shown.
 */
#include "app/window_icon.h"

#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Window.H>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "engine/paths.h"

const int kIconSizes[6] = {16, 24, 32, 48, 64, 128};

namespace {

std::string icon_path(const std::string& data_dir, int size) {
  std::string n = std::to_string(size);
  return data_dir + "/icons/hicolor/" + n + "x" + n + "/apps/quokka-pack.png";
}

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string running_program() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // On failure the result is "", which holds no '/', so icon_data_dirs adds no directory beside
  // the program.
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

}  // namespace

std::vector<std::string> icon_data_dirs(const std::string& exe, const char* home,
                                        const char* xdg_data_home, const char* xdg_data_dirs) {
  std::vector<std::string> dirs;
  // A bare name such as "quokka-pack" has no directory to look beside, so it is skipped.
  if (exe.find('/') != std::string::npos)
    dirs.push_back(qk::join_path(qk::dir_of(exe), "../share"));
  if (xdg_data_home && *xdg_data_home)
    dirs.push_back(xdg_data_home);
  else if (home && *home)
    dirs.push_back(std::string(home) + "/.local/share");
  for (const std::string& dir : qk::split_search_path(
           xdg_data_dirs && *xdg_data_dirs ? xdg_data_dirs : "/usr/local/share:/usr/share"))
    dirs.push_back(dir);
  return dirs;
}

std::vector<std::string> find_icon_files(const std::vector<std::string>& data_dirs) {
  for (const std::string& dir : data_dirs) {
    std::vector<std::string> files;
    for (int size : kIconSizes)
      if (is_file(icon_path(dir, size))) files.push_back(icon_path(dir, size));
    // A directory with only some sizes still wins; later directories are not searched to fill the
    // gaps.
    if (!files.empty()) return files;
  }
  return {};
}

int set_window_icons() {
  std::vector<std::string> files = find_icon_files(icon_data_dirs(
      running_program(), std::getenv("HOME"), std::getenv("XDG_DATA_HOME"),
      std::getenv("XDG_DATA_DIRS")));
  // `loaded` owns the images until return; `icons` only points into it.
  std::vector<std::unique_ptr<Fl_PNG_Image>> loaded;
  std::vector<const Fl_RGB_Image*> icons;
  for (const std::string& file : files) {
    loaded.emplace_back(new Fl_PNG_Image(file.c_str()));
    // Only images with a width and depth above zero are passed on, so a file that fails to decode
    // is dropped and is not counted in the result.
    if (loaded.back()->w() > 0 && loaded.back()->d() > 0) icons.push_back(loaded.back().get());
  }
  // FLTK keeps copies, so ours can go when this returns.
  if (!icons.empty()) Fl_Window::default_icons(icons.data(), int(icons.size()));
  return int(icons.size());
}
