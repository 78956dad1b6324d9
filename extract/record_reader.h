// record_reader.h - a transform record fed in the pieces the tar parser
// delivers: the one place the record's head is parsed, for listing, testing
// and the extractor alike.
//
// The record's layout is transforms/record.h's. A reader that wants only
// what the member is (its kind and source size) stops at the head; one that
// rebuilds keeps the metadata in memory and the payload in a spool, which
// the extractor then hands on to a rebuild that outlives the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/spool.h"
#include "transforms/record.h"

namespace qk {

class RecordReader {
 public:
  // `spool_dir`: where a payload past the memory limit goes; empty reads
  // the head only and drops the rest. `name`: what the errors name (the
  // member's name, or the path it is written to).
  RecordReader(std::string spool_dir, std::string name);

  // Throws kBadTransformMagic or kBadTransformMetadata naming `name`.
  void feed(const unsigned char* p, size_t n);

  bool has_head() const { return state_ > State::kHead; }
  const RecordHead& head() const { return head_; }
  // The whole metadata arrived (and, when kept, the payload follows).
  bool complete() const { return state_ == State::kPayload; }
  const std::vector<unsigned char>& meta() const { return meta_; }
  const Spool& payload() const { return *payload_; }
  // Moves the metadata and the payload out, once complete.
  std::vector<unsigned char> take_meta() { return std::move(meta_); }
  std::unique_ptr<Spool> take_payload() { return std::move(payload_); }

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
