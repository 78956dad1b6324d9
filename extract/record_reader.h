// record_reader.h - a transform record fed in the pieces the tar parser
// delivers, for the readers that do not write files (listing, testing).
//
// The record's layout is transforms/record.h's. A reader that wants only
// what the member is (its kind and source size) stops at the head; one that
// rebuilds keeps the metadata in memory and the payload in a spool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/spool.h"
#include "transforms/record.h"

namespace qk {

class RecordReader {
 public:
  // `spool_dir`: where a payload past the memory limit goes; empty reads
  // the head only and drops the rest.
  RecordReader(std::string spool_dir, std::string name);

  // Throws kBadTransformMagic or kBadTransformMetadata naming the member.
  void feed(const unsigned char* p, size_t n);

  bool has_head() const { return state_ > State::kHead; }
  const RecordHead& head() const { return head_; }
  // The whole metadata arrived (and, when kept, the payload follows).
  bool complete() const { return state_ == State::kPayload; }
  const std::vector<unsigned char>& meta() const { return meta_; }
  const Spool& payload() const { return *payload_; }

 private:
  enum class State { kMagic, kHead, kMetadata, kPayload };

  std::string spool_dir_;
  std::string name_;
  State state_ = State::kMagic;
  std::vector<unsigned char> have_;
  RecordHead head_;
  std::vector<unsigned char> meta_;
  std::unique_ptr<Spool> payload_;
};

}  // namespace qk
