#include "extract/members.h"

#include <cstdlib>
#include <exception>
#include <optional>
#include <unordered_map>

#include "engine/error.h"
#include "extract/block_stream.h"
#include "extract/extractor_paths.h"
#include "extract/record_reader.h"
#include "transforms/dispatch.h"

namespace qk {
namespace {

// Where the readers that write nothing keep the spools that pass the
// memory limit: the caller's choice, else the usual temporary directory.
std::string spool_dir_for(const ArcOpts& opts) {
  if (!opts.tmpdir.empty()) return opts.tmpdir;
  const char* env = std::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

// The name a selection compares: "./a//b/" and "a/b" are one member. A
// name the extractor would refuse anyway is compared as it is written,
// less its trailing slashes, so it can still be picked (and refused).
std::string selection_key(const std::string& name) {
  if (!unsafe_path(name)) return member_key(name);
  std::string key = name;
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool below(const std::string& key, const std::string& dir_key) {
  if (dir_key.empty()) return true;  // "." names the whole archive
  return key.size() > dir_key.size() && key.compare(0, dir_key.size(), dir_key) == 0 &&
         key[dir_key.size()] == '/';
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

std::string member_kind_text(const ListedMember& m) {
  switch (m.type) {
    case '0': return "file";
    case '5': return "dir";
    case '2': return "link";
    case '1': return "hard link";
    case 'g': {
      const char* name = xf_kind_name(m.kind);
      return name ? name : "transformed";
    }
    default: return "other";
  }
}

void list_members(const std::string& archive_path, const ArcOpts& opts, Progress& progress,
                  const std::function<void(const ListedMember&)>& each) {
  ArchiveFile archive = open_archive(archive_path);
  progress.set_phase(kReading, archive.header.tar_size);
  // Sizes of the files (and their other names) listed so far, for the hard
  // links that name them.
  std::unordered_map<std::string, uint64_t> sizes;
  ListedMember member;
  std::optional<RecordReader> record;
  auto report = [&] {
    if (member.type == '0' || member.type == 'g' || member.type == '1')
      sizes[selection_key(member.name)] = member.size;
    each(member);
  };
  TarParser parser(
      [&](const TarEntry& e) {
        member = ListedMember{e.name, e.link, e.type, e.size, e.mtime, 0};
        if (e.type == '1') {
          auto target = sizes.find(selection_key(e.link));
          member.size = target == sizes.end() ? 0 : target->second;
        }
        if (e.type != 'g') {
          report();
          return false;  // a file's data is not needed: its size is in its header
        }
        record.emplace(std::string(), e.name);  // the head only
        return true;
      },
      [&](const unsigned char* p, size_t n) {
        if (record && !record->has_head()) record->feed(p, n);
      },
      [&] {
        if (member.type != 'g') return;
        if (!record || !record->has_head())
          throw_error(ErrorCode::kTruncatedTransformed, member.name);
        member.kind = record->head().kind;
        member.size = record->head().src_size;
        record.reset();
        report();
      });
  TarFeed feed(parser, progress);
  read_blocks(archive, spool_dir_for(opts), opts, progress, feed);
  if (!parser.done()) throw_error(ErrorCode::kTruncatedArchive);
}

std::vector<ListedMember> list_members(const std::string& archive, const ArcOpts& opts,
                                       Progress& progress) {
  std::vector<ListedMember> members;
  list_members(archive, opts, progress, [&](const ListedMember& m) { members.push_back(m); });
  return members;
}

MemberSelection::MemberSelection(const std::vector<ListedMember>& listing,
                                 const std::vector<std::string>& names)
    : picks_(listing.size()) {
  std::vector<std::string> keys;
  keys.reserve(listing.size());
  for (const ListedMember& m : listing) {
    listed_.push_back(m.name);
    keys.push_back(selection_key(m.name));
  }
  for (const std::string& name : names) {
    const std::string key = selection_key(name);
    bool found = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key || below(keys[i], key)) {
        if (!picks_[i].take) ++picked_;
        picks_[i].take = found = true;
      }
    }
    if (!found) unknown_.push_back(name);
  }

  // A hard link names a member earlier in the stream. When that member is
  // not picked, its data is written under the link's name instead, and
  // later links to it point there.
  std::unordered_map<std::string, size_t> last;  // key -> its latest member before i
  auto latest_before = [&](const std::string& key, size_t before) -> std::optional<size_t> {
    for (size_t j = before; j-- > 0;)
      if (keys[j] == key) return j;
    return std::nullopt;
  };
  for (size_t i = 0; i < listing.size(); ++i) {
    const ListedMember& m = listing[i];
    if (m.type == '1' && picks_[i].take) {
      auto found = last.find(selection_key(m.link));
      std::optional<size_t> target;
      if (found != last.end()) target = found->second;
      // A link to a link that is not picked either: follow it to the file.
      for (int hops = 0; target && listing[*target].type == '1' && !picks_[*target].take &&
                         hops < 64; ++hops)
        target = latest_before(selection_key(listing[*target].link), *target);
      if (target) {
        Pick& t = picks_[*target];
        if (t.take) {
          picks_[i].link = t.name.empty() ? listing[*target].name : t.name;
        } else if ((listing[*target].type == '0' || listing[*target].type == 'g') &&
                   !unsafe_path(listing[*target].name)) {
          // (A target the extractor would refuse stays refused: the link
          // is then skipped as it would be in a whole extraction.)
          t.take = true;
          t.name = m.name;
          picks_[i].take = false;  // its file comes with its target's data
        }
      }
    }
    last[keys[i]] = i;
  }
}

bool MemberSelection::pick(size_t index, TarEntry& entry) const {
  if (index >= listed_.size() || entry.name != listed_[index])
    throw_error(ErrorCode::kMemberNotAsListed, entry.name);
  const Pick& p = picks_[index];
  if (!p.name.empty()) entry.name = p.name;
  if (!p.link.empty()) entry.link = p.link;
  return p.take;
}

namespace {

// The integrity test's reader: verified blocks go to the tar parser until
// the first damage; from there on the blocks are still decoded and checked,
// but the stream they continue cannot be followed.
class Tester : public TarFeed {
 public:
  Tester(TarParser& parser, Progress& progress, TestReport& report)
      : TarFeed(parser, progress), report_(report) {}

  void block(uint64_t start, uint64_t end, const Spool& data) override {
    ++report_.blocks;
    if (lost_) return;
    try {
      TarFeed::block(start, end, data);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::kDamaged) throw;
      report_.problems.push_back("tar stream in the block at offset " + std::to_string(start) +
                                 ": " + e.what());
      lose_stream();
    }
  }

  bool damaged(uint64_t start, std::exception_ptr failure) override {
    report_.problems.push_back("block at offset " + std::to_string(start) + ": " +
                               failure_text(failure));
    if (!lost_) lose_stream();
    return true;
  }

  // The parser's callbacks keep these up to date.
  std::string open_member;  // entered, its end not reached yet
  std::string last_member;  // the last one read whole
  bool lost() const { return lost_; }

 private:
  void lose_stream() {
    lost_ = true;
    if (!open_member.empty())
      report_.problems.push_back(open_member + ": its data did not decode");
    const std::string& before = open_member.empty() ? last_member : open_member;
    report_.problems.push_back(before.empty() ? "nothing in the archive could be read"
                                              : "nothing after " + before + " could be read");
  }

  TestReport& report_;
  bool lost_ = false;
};

}  // namespace

TestReport test_archive(const std::string& archive_path, const ArcOpts& opts,
                        Progress& progress) {
  ArchiveFile archive = open_archive(archive_path);
  progress.set_phase(kTesting, archive.header.tar_size);
  const std::string spool_dir = spool_dir_for(opts);
  TestReport report;
  std::optional<RecordReader> record;
  bool broken = false;  // the current member's record failed as it arrived
  Tester* tester = nullptr;  // set below; the parser calls back only once blocks flow
  auto fail_member = [&](const std::string& name, const Error& e) {
    if (e.kind() != ErrorKind::kDamaged) throw e;
    report.problems.push_back(name + ": " + e.what());
  };
  TarParser parser(
      [&](const TarEntry& e) {
        progress.set_current(e.name);
        tester->open_member = e.name;
        record.reset();
        if (e.type == 'g') record.emplace(spool_dir, e.name);
        return e.type == 'g';
      },
      [&](const unsigned char* p, size_t n) {
        if (!record) return;
        try {
          record->feed(p, n);
        } catch (const Error& e) {
          fail_member(tester->open_member, e);
          record.reset();  // the rest of this member is not looked at
          broken = true;
        }
      },
      [&] {
        const std::string name = tester->open_member;
        tester->open_member.clear();
        tester->last_member = name;
        const bool whole = !broken;
        broken = false;
        if (!record) {
          if (whole) ++report.members;
          return;
        }
        try {
          if (!record->complete()) throw_error(ErrorCode::kTruncatedTransformed, name);
          Src source = src_spool(record->payload(), 0, record->payload().size());
          const ByteSink nothing = [&](const unsigned char*, size_t) { check_cancel(progress); };
          inv_dispatch(record->head().kind, record->meta().data(), record->meta().size(), source,
                       nothing, spool_dir, progress);
          ++report.members;
        } catch (const Error& e) {
          fail_member(name, e);
        }
        record.reset();
      });
  Tester reader(parser, progress, report);
  tester = &reader;
  read_blocks(archive, spool_dir, opts, progress, reader);
  if (!reader.lost() && !parser.done())
    report.problems.push_back("the archive ends early, after " +
                              (reader.last_member.empty() ? std::string("its header")
                                                          : reader.last_member));
  return report;
}

}  // namespace qk
