// shrink_guard.h - surviving a mapped input file that shrinks under a reader.
//
// Reading a page of a file mapping past the file's current end raises
// SIGBUS, whose default action kills the whole process (the desktop program
// included). Another program may truncate a file while the engine parses
// its mapping, so a qk::ShrinkGuard registers the mapped range for the
// calling thread while it lives. A SIGBUS on that thread at an address in
// the range maps zero pages from the faulting page to the end of the range,
// records that the input changed and lets the access resume, reading zeros.
// The caller must then discard whatever it derived from the mapping.
//
// The SIGBUS handler is installed, process-wide, by the first guard and
// stays. Any SIGBUS it does not cover (another thread, another address, a
// signal sent by kill) gets the disposition that was in place before:
// a previous handler is called, otherwise that disposition is restored and
// the fault repeats under it (a sent signal is raised again).
//
// Guards nest per thread, innermost last; a guard must be destroyed on the
// thread that made it, before its range is unmapped.
#pragma once

#include <cstddef>

namespace qk {

class ShrinkGuard {
 public:
  ShrinkGuard(const void* data, size_t size);
  ~ShrinkGuard();
  ShrinkGuard(const ShrinkGuard&) = delete;
  ShrinkGuard& operator=(const ShrinkGuard&) = delete;

  // True once a read in the range found the file shorter than the mapping.
  bool input_changed() const { return changed_ != 0; }

 private:
  friend struct ShrinkGuardAccess;
  unsigned char* begin_;
  unsigned char* end_;
  ShrinkGuard* outer_;  // the guard this one nests in, or null
  volatile int changed_ = 0;
};

}  // namespace qk
