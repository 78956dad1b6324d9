// The extraction entry points: check the header, decode the blocks
// (extract/block_stream.h) and feed their output, strictly in file order,
// to the tar parser and the member extractor, every member or those a
// selection picked.
//
// Every block is decoded into a spool and its SHA-1 verified before any of
// it reaches the extractor, so damaged data never becomes a finished file.
// The first damaged block ends the run; the members finished before it
// stay where they were put.
// Transformed members are rebuilt on the extractor's own workers meanwhile
// (extractor.h), and all of them are in place before the directory pass.

#include <cerrno>
#include <cstdint>
#include <fcntl.h>

#include "engine/entry.h"
#include "engine/error.h"
#include "engine/paths.h"
#include "engine/posix.h"
#include "engine/tar.h"
#include "engine/workers.h"
#include "extract/block_stream.h"
#include "extract/extractor.h"
#include "extract/members.h"

namespace qk {
namespace {

void extract_into(const std::string& archive_path, const std::string& dst,
                  const MemberSelection* selection, const ArcOpts& opts, Progress& progress,
                  Warnings* warnings) {
  Warnings own;
  Warnings* warn = warnings ? warnings : &own;
  require_whole_path(archive_path, ErrorCode::kCannotOpen);
  require_whole_path(dst, ErrorCode::kCannotCreate);
  ArchiveFile archive = open_archive(archive_path);

  // The files' sizes, not the stream's (engine/progress_credit.h).
  progress.set_phase(kExtracting, archive.header.input_size);
  RestoredCount counted(progress, archive.header.tar_size, archive.header.input_size);
  // The first block decodes before any member is known: until then the
  // current item is the archive itself.
  progress.set_current(leaf_of(archive_path));
  const int mkdir_error = make_dirs(dst);
  if (!Fd(::open(dst.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)).valid()) {
    // A target below a directory that could not be made is missing because
    // of that mkdir (say, no permission), not "no such file".
    const int err = errno == ENOENT && mkdir_error ? mkdir_error : errno;
    throw_error(ErrorCode::kCannotCreate, dst, err);
  }
  const std::string temp_dir = opts.tmpdir.empty() ? dst : opts.tmpdir;
  const int workers = opts.threads >= 1 ? opts.threads : worker_count(4);
  // Transformed members are rebuilt beside the decoding, on as many
  // workers; with one thread asked for, on the job thread.
  Extractor extractor(dst, temp_dir, progress, warn, workers > 1 ? workers : 0);
  extractor.count_into(&counted);
  size_t index = 0;
  bool taking = false;  // the current member goes to the extractor
  TarParser parser(
      [&](const TarEntry& e) {
        progress.set_current(e.name);  // the progress window names it
        if (!selection) return extractor.on_entry(e);
        TarEntry picked = e;
        taking = selection->pick(index++, picked);
        return taking && extractor.on_entry(picked);
      },
      [&](const unsigned char* p, size_t n) { extractor.on_data(p, n); },
      [&] {
        if (!selection || taking) extractor.on_end();
      });
  TarFeed feed(parser, progress);
  try {
    read_blocks(archive, temp_dir, opts, progress, feed, &counted);
    if (!parser.done()) throw_error(ErrorCode::kTruncatedArchive);
    extractor.finish_rebuilds();
  } catch (...) {
    extractor.discard_partial();
    throw;
  }
  extractor.apply_dir_attrs();
  // Every member refused (unsafe names, links in the way, ...): the warning
  // lines say why, but the run as a whole did not do what it was asked.
  if (extractor.members() > 0 && extractor.created() == 0)
    throw_error(ErrorCode::kNothingExtracted);
}

}  // namespace

void extract(const std::string& archive, const std::string& dst, const ArcOpts& opts,
             Progress& progress, Warnings* warnings) {
  extract_into(archive, dst, nullptr, opts, progress, warnings);
}

void extract_members(const std::string& archive, const std::string& dst,
                     const MemberSelection& selection, const ArcOpts& opts, Progress& progress,
                     Warnings* warnings) {
  extract_into(archive, dst, &selection, opts, progress, warnings);
}

}  // namespace qk
