// The SIGBUS handler behind qk::ShrinkGuard. It runs on the faulting thread
// and only touches that thread's guard chain, so it needs no locks; it calls
// nothing but mmap, sigaction and raise.
#include "engine/shrink_guard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>

namespace qk {

namespace {

// The innermost guard of this thread. Initial-exec TLS: reading it in a
// signal handler must not allocate.
thread_local ShrinkGuard* t_innermost __attribute__((tls_model("initial-exec"))) = nullptr;

struct sigaction g_previous;  // SIGBUS disposition before ours
uintptr_t g_page_size = 4096;

}  // namespace

struct ShrinkGuardAccess {
  // Zero-fills the rest of the guarded range from the faulting page on;
  // false when `addr` is in no guard of this thread or the remap failed.
  static bool cover(void* addr) {
    auto a = static_cast<unsigned char*>(addr);
    for (ShrinkGuard* g = t_innermost; g; g = g->outer_) {
      if (a < g->begin_ || a >= g->end_) continue;
      auto page = reinterpret_cast<unsigned char*>(reinterpret_cast<uintptr_t>(a) &
                                                   ~(g_page_size - 1));
      // Reading zeros instead of the vanished bytes; the range stays read-only,
      // as the file mapping was.
      void* p = ::mmap(page, size_t(g->end_ - page), PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p == MAP_FAILED) return false;
      g->changed_ = 1;
      return true;
    }
    return false;
  }
};

namespace {

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // si_code > 0: raised by the kernel for a fault at si_addr.
  if (info && info->si_code > 0 && ShrinkGuardAccess::cover(info->si_addr)) {
    errno = saved_errno;
    return;
  }
  errno = saved_errno;
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  ::sigaction(SIGBUS, &g_previous, nullptr);
  // A fault repeats when the access resumes; a sent signal has to be raised.
  if (!info || info->si_code <= 0) ::raise(SIGBUS);
}

void install_handler() {
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) g_page_size = uintptr_t(page);
  struct sigaction sa {};
  sa.sa_sigaction = on_sigbus;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

}  // namespace

ShrinkGuard::ShrinkGuard(const void* data, size_t size)
    : begin_(static_cast<unsigned char*>(const_cast<void*>(data))),
      end_(begin_ + size),
      outer_(t_innermost) {
  static std::once_flag installed;
  std::call_once(installed, install_handler);
  // The handler may run between any two instructions from here on: the
  // guard is complete before it becomes visible to it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_innermost = this;
}

ShrinkGuard::~ShrinkGuard() {
  t_innermost = outer_;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace qk
