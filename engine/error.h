// error.h - the engine's failures: one code per kind, one table of texts.
//
// Contract:
//  - Every failure the engine raises is a qk::Error: a std::runtime_error
//    whose what() is the message shown to the user, and which carries
//    beside it the code, the path (or name) concerned and the errno. Only
//    what the language raises on its own (std::bad_alloc) and the
//    std::invalid_argument of a broken precondition (a bug) are not.
//  - The message is made from the code's fixed text in the one table
//    (error.cpp): the path goes where the text has "{}", and
//    " (<strerror>)" follows when there is an errno. Throw sites never
//    compose messages; they name a code, a path and an errno.
//  - Whoever decides anything about a failure decides on its code (or the
//    code's kind), never on its words: rewording a text in the table
//    changes what the user reads and nothing else.
//  - libzpaq's errors get their code once, where libzpaq::error is
//    supplied (engine/adapters.cpp), and keep the library's own words.
//  - qk::Cancelled (progress.h) is no failure and has no code. Handlers
//    that record or swallow failures let it pass; succeeds() and
//    current_failure() below are the two shapes such handlers take.
//  - Non-fatal problems stay lines of text in Warnings; they are not
//    errors and have no codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "engine/progress.h"

namespace qk {

// What a failure says about where the trouble lies; the desktop shell
// tells the user an archive is damaged only for failures that are not
// kEnvironment.
enum class ErrorKind : uint8_t {
  kEnvironment,  // files, folders, space, memory, threads: around the data
  kDamaged,      // the data is not what our writer left (or no archive)
  kRefused,      // what was asked cannot be done as asked (limits too)
  kInternal,     // the program's or a library's own fault, or unknown
};

// One code per kind of failure, grouped by kind. The table in error.cpp
// gives each its kind and its text; the comments here say only what the
// path of a code holds when it is not a path. kForeign stays last.
enum class ErrorCode : uint8_t {
  // kEnvironment
  kCannotCreate,
  kCannotCreateTemp,            // the directory
  kCannotCreateFilesIn,         // the directory
  kCannotOpen,
  kCannotOpenInput,             // an input file (scan.cpp's wording)
  kCannotStat,
  kCannotRead,
  kCannotReadDir,
  kBadSymlink,
  kReadFailed,
  kWriteFailed,
  kSpoolReadFailed,             // the spool's directory
  kSpoolWriteFailed,            // the spool's directory
  kSeekFailed,
  kBlockSeekFailed,             // none: decode_block knows no path
  kCloseFailed,
  kRenameFailed,
  kRenameToFailed,              // the final name
  kCannotMoveAside,
  kCannotMoveIntoPlace,
  kFileShrank,
  kCannotStartCompressWorker,   // the thread library's message
  kCannotStartDecodeWorker,     // the thread library's message
  kZpaqOutOfMemory,             // libzpaq's message ("Out of memory", "allocx failed")
  kZpaqWriteError,              // libzpaq's message ("Write error")
  // kDamaged
  kNotAnArchive,
  kTruncatedArchive,
  kBlockMissing,
  kBlockSkipped,
  kUnsupportedZpaqLevel,
  kUnsupportedZpaqlType,
  kNoComponents,
  kUnknownModel,
  kUnexpectedEof,
  kUnexpectedEos,
  kMissingReservedByte,
  kMissingSegmentOrEnd,
  kMissingSegmentEnd,
  kBlockSizeMissing,
  kBlockTooLarge,
  kBlockOverrun,
  kArchiveCorrupted,
  kChecksumMissing,
  kChecksumMismatch,
  kTarLongNameTooLarge,         // the record's size in bytes
  kTarPaxTooLarge,              // the header's size in bytes
  kTarPaxMalformed,             // what is wrong with the record
  kBadTransformMagic,
  kTruncatedTransformed,
  kUnknownTransformKind,
  kBadTransformMetadata,
  kCorruptTransformMetadata,
  kTransformSizeMismatch,
  kZipLocalHeader,
  kZipCdEntry,
  kZipEocd,
  kZipTooLarge,
  kZipIntegrity,
  kGzipIntegrity,
  kPngIntegrity,
  kEmbeddedIntegrity,
  kJpegIntegrity,
  kJpegXlCorrupt,
  kCorruptDeflate,
  kTruncatedDeflate,
  kZpaqBadData,                 // libzpaq's message: every one not above
  kMemberNotAsListed,           // the member's name
  // kRefused
  kNothingToCompress,
  kUnsupportedLevel,            // the level
  kTwoItemsNamed,               // "name: path and path"
  kUnsupportedInput,
  kNothingExtracted,
  kPayloadOverLimit,
  kInflateOverLimit,
  kNoSuchMember,                // the name asked for
  // kInternal
  kTarPastSize,
  kTarShortMember,
  kSpoolUnderrun,
  kInflateInitFailed,
  kDeflateInitFailed,
  kDeflateFailed,
  kDigestFailed,                // libcrypto could not compute a SHA-1
  kCompressWorkerFailed,        // a worker caught something not a std::exception
  kDecodeWorkerFailed,          // a worker caught something not a std::exception
  // Never thrown: the code error_code() gives an exception that is not a
  // qk::Error (std::bad_alloc, a std::logic_error).
  kForeign,
};

constexpr size_t kErrorCodeCount = size_t(ErrorCode::kForeign) + 1;

// The code's fixed text ("{}" marks where the path goes) and its kind.
const char* error_text(ErrorCode code);
ErrorKind error_kind(ErrorCode code);

// " (No such file or directory)" for a non-zero errno, else "".
std::string errno_suffix(int errnum);

// The text with `path` in place of its "{}", then errno_suffix(errnum). A
// text without "{}" leaves the path out of the message; a text ending in
// " in {}" ends before it when there is no path (the transforms' failures,
// which name the file only where one is known).
std::string error_message(ErrorCode code, const std::string& path = std::string(),
                          int errnum = 0);

class Error : public std::runtime_error {
 public:
  explicit Error(ErrorCode code, const std::string& path = std::string(), int errnum = 0);

  ErrorCode code() const noexcept { return code_; }
  ErrorKind kind() const noexcept { return error_kind(code_); }
  const std::string& path() const noexcept { return path_; }  // or name, level, ...
  int errnum() const noexcept { return errnum_; }              // 0: none

 private:
  ErrorCode code_;
  std::string path_;
  int errnum_;
};

// The usual throw: throw_error(ErrorCode::kCannotCreate, path, errno).
[[noreturn]] void throw_error(ErrorCode code, const std::string& path = std::string(),
                              int errnum = 0);

// The code of a caught exception: its own for a qk::Error, else kForeign.
ErrorCode error_code(const std::exception& e) noexcept;

// Runs `fn` where a failure can be done without (a transform that may
// decline, a look that may find nothing): true when it returned, false
// when it failed with a std::exception. A cancellation is no failure and
// passes on unchanged, as does anything that is not a std::exception.
template <class Fn>
bool succeeds(Fn&& fn) {
  try {
    fn();
    return true;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// For a worker thread, which records its failure for the entry point to
// raise after the join. Call it inside `catch (...)`, after a handler for
// qk::Cancelled: the exception in flight when it is a std::exception (a
// qk::Error keeps its code), else a qk::Error with code `otherwise`.
std::exception_ptr current_failure(ErrorCode otherwise);

}  // namespace qk
