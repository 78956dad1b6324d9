#include "transforms/dispatch.h"

#include <stdexcept>

namespace qk {

// No format is recognised yet: every file is stored as it is.
bool xf_file(const std::string&, uint64_t, Spool&, std::vector<unsigned char>&, uint8_t&,
             const std::string&, Progress&) {
  return false;
}

void inv_dispatch(uint8_t, const unsigned char*, uint64_t, Src&, const ByteSink&,
                  const std::string&, Progress&) {
  throw std::runtime_error("unknown transform kind");
}

}  // namespace qk
