// tar_recorder.h - a TarParser whose callbacks record what they were given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/tar.h"

namespace qktest {

// One per entry callback; `data` joins every data piece given after that entry, `data_calls`
// counts those pieces and `ends` counts the end callbacks that followed it.
struct Member {
  qk::TarEntry entry;
  std::string data;
  int data_calls = 0;
  int ends = 0;
};

inline std::string describe(const qk::TarEntry& e) {
  return std::string(1, e.type) + " name=" + e.name + " link=" + e.link +
         " size=" + std::to_string(e.size) + " mode=" + std::to_string(e.mode) +
         " mtime=" + std::to_string(e.mtime);
}

class Recorder {
 public:
  // `want` decides what the entry callback returns (default: every member).
  explicit Recorder(std::function<bool(const qk::TarEntry&)> want = nullptr)
      : want_(std::move(want)),
        parser([this](const qk::TarEntry& e) {
          // A new Member is pushed first, so the data and end callbacks that follow attach to this
          // entry.
          members.push_back(Member());
          members.back().entry = e;
          trace += 'E';
          return want_ ? want_(e) : true;
        },
        [this](const unsigned char* p, size_t n) {
          // Data with no entry before it is stored nowhere and shows as '?' in the trace.
          if (members.empty()) {
            trace += '?';
            return;
          }
          members.back().data.append(reinterpret_cast<const char*>(p), n);
          ++members.back().data_calls;
          // Consecutive data calls add one 'D', so the trace does not depend on how the input was
          // split.
          if (trace.empty() || trace.back() != 'D') trace += 'D';
        },
        [this]() {
          if (!members.empty()) ++members.back().ends;
          trace += 'X';
        }) {}
  // Copying is deleted because the parser's callbacks capture `this`.
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void feed_whole(const std::string& s) { parser.push(s.data(), s.size()); }
  void feed_bytewise(const std::string& s) {
    for (char c : s) parser.push(&c, 1);
  }
  void feed_random(const std::string& s, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<size_t> len(0, 1300);  // zero-length pushes too
    for (size_t off = 0; off < s.size();) {
      size_t n = std::min(len(rng), s.size() - off);
      parser.push(s.data() + off, n);
      off += n;
    }
  }

  std::vector<Member> members;
  std::string trace;  // E entry, D data (runs collapsed), X end

 private:
  std::function<bool(const qk::TarEntry&)> want_;

 public:
  // Declared after `members`, `trace` and `want_`, so those already exist when the parser holding
  // their callbacks is built.
  qk::TarParser parser;
};

}  // namespace qktest
