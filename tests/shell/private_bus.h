// private_bus.h - a throw-away session bus with a fake settings portal on
// it, for testing the portal client against real D-Bus traffic.
//
// PrivateBus starts dbus-daemon with the tests' own configuration (no
// service activation) and stops it, and the portal if one was started, when
// destroyed. start_portal() runs fake_portal.py in the given mode, answering
// with the number in a file that set_value() rewrites. With a service
// folder, the bus also starts services on demand from the .service files
// found there.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temp_tree.h"

extern char** environ;

class PrivateBus {
 public:
  explicit PrivateBus(const std::string& service_dir = "") {
    value_file_ = "/tmp/qkshell-portal-" + std::to_string(getpid()) + "-" +
                  std::to_string(reinterpret_cast<uintptr_t>(this));
    set_value(0);
    std::string config = QK_SHELL_TEST_DIR "/private_bus.conf";
    if (!service_dir.empty()) {
      config_copy_ = value_file_ + ".conf";
      std::string text = TempTree::read(config);
      if (text.empty()) return;
      text.insert(text.rfind("</busconfig>"), "  <servicedir>" + service_dir + "</servicedir>\n");
      if (FILE* f = std::fopen(config_copy_.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
      }
      config = config_copy_;
    }
    std::string line;
    bus_pid_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                     line);
    if (bus_pid_ > 0 && line.compare(0, 5, "unix:") == 0) address = line;
  }
  ~PrivateBus() {
    stop(portal_pid_);
    stop(bus_pid_);
    unlink(value_file_.c_str());
    if (!config_copy_.empty()) unlink(config_copy_.c_str());
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // True once the fake portal owns its name on the bus.
  bool start_portal(const std::string& mode) {
    std::string line;
    portal_pid_ = spawn({"/usr/bin/python3", QK_SHELL_TEST_DIR "/fake_portal.py", address,
                         value_file_, mode},
                        line);
    return line == "ready";
  }

  void set_value(int color_scheme) {
    // Written beside and renamed over, so the portal never reads half a file.
    std::string tmp = value_file_ + ".new";
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fprintf(f, "%d\n", color_scheme);
      std::fclose(f);
      std::rename(tmp.c_str(), value_file_.c_str());
    }
  }

  std::string address;  // "" when the bus did not start

 private:
  // Starts argv with its standard output on a pipe; `first_line` gets the
  // first line it writes (without the newline).
  static pid_t spawn(const std::vector<std::string>& argv, std::string& first_line) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // their chatter
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') first_line += c;
    close(fds[0]);
    return pid;
  }

  static void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::string value_file_;
  std::string config_copy_;
  pid_t bus_pid_ = -1;
  pid_t portal_pid_ = -1;
};
