/*
 * Defines qk::extract, which ignores its arguments and throws std::runtime_error on every call.
 */
#include "engine/entry.h"
namespace qk {
void extract(const std::string&, const std::string&, const ArcOpts&, Progress&, Warnings*) {
  throw std::runtime_error("not implemented");
}
}  // namespace qk
