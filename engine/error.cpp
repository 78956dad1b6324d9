/*
 * Gives each ErrorCode a kind and a message template from one table, and builds the exceptions the
 * engine throws. error_message fills the template's "{}" with a path and appends the system error
 * text. Error carries that message together with its code, path and errno. error_code reads the
 * code back from any std::exception and reports kForeign for any other class. current_failure
 * turns the exception being handled into an exception_ptr, wrapping anything that is not a
 * std::exception in an Error. Static asserts tie the table's length and order to the enum, so a
 * code's value is its row index.
 */
#include "engine/error.h"

#include <cstring>
#include <iterator>

namespace qk {
namespace {

// One table entry: the code it describes, the kind of failure it is, and its message template.
struct Row {
  ErrorCode code;
  ErrorKind kind;
  const char* text;  // "{}": where the path goes
};

using C = ErrorCode;
// Short aliases that keep each table row on one line.
constexpr ErrorKind kEnv = ErrorKind::kEnvironment, kDam = ErrorKind::kDamaged,
                    kRef = ErrorKind::kRefused, kInt = ErrorKind::kInternal;

// The one table of texts, in the order of the enum. Engine messages are
// lowercase; the few capitalised ones are libzpaq's wording, which the
// decode loop in extract/block_decode.cpp shares with the library.
constexpr Row kTable[] = {
    {C::kCannotCreate, kEnv, "cannot create {}"},
    {C::kCannotCreateTemp, kEnv, "cannot create temp file in {}"},
    {C::kCannotCreateFilesIn, kEnv, "cannot create files in {}"},
    {C::kCannotOpen, kEnv, "cannot open {}"},
    {C::kCannotOpenInput, kEnv, "cannot open: {}"},
    {C::kCannotStat, kEnv, "cannot stat {}"},
    {C::kCannotRead, kEnv, "cannot read {}"},
    {C::kCannotReadDir, kEnv, "cannot read dir: {}"},
    {C::kBadSymlink, kEnv, "bad symlink: {}"},
    {C::kReadFailed, kEnv, "read failed: {}"},
    {C::kWriteFailed, kEnv, "write failed: {}"},
    {C::kSpoolReadFailed, kEnv, "spool read failed in {}"},
    {C::kSpoolWriteFailed, kEnv, "spool write failed in {}"},
    {C::kSeekFailed, kEnv, "seek failed: {}"},
    {C::kBlockSeekFailed, kEnv, "seek failed"},
    {C::kCloseFailed, kEnv, "close failed: {}"},
    {C::kRenameFailed, kEnv, "rename failed: {}"},
    {C::kRenameToFailed, kEnv, "rename to {} failed"},
    {C::kCannotMoveAside, kEnv, "cannot move aside {}"},
    {C::kCannotMoveIntoPlace, kEnv, "cannot move into place {}"},
    {C::kFileShrank, kEnv, "file shrank while being archived: {}"},
    {C::kCannotStartCompressWorker, kEnv, "cannot start compress worker: {}"},
    {C::kCannotStartDecodeWorker, kEnv, "cannot start decode worker: {}"},
    {C::kZpaqOutOfMemory, kEnv, "{}"},
    {C::kZpaqWriteError, kEnv, "{}"},

    {C::kNotAnArchive, kDam, "not a quokka-pack archive"},
    {C::kTruncatedArchive, kDam, "truncated archive"},
    {C::kBlockMissing, kDam, "archive block missing"},
    {C::kBlockSkipped, kDam, "archive block skipped"},
    {C::kUnsupportedZpaqLevel, kDam, "unsupported ZPAQ level"},
    {C::kUnsupportedZpaqlType, kDam, "unsupported ZPAQL type"},
    {C::kNoComponents, kDam, "ZPAQ level 1 requires at least 1 component"},
    {C::kUnknownModel, kDam, "archive uses an unknown model"},
    {C::kUnexpectedEof, kDam, "unexpected EOF"},
    {C::kUnexpectedEos, kDam, "Unexpected EOS"},
    {C::kMissingReservedByte, kDam, "missing reserved byte"},
    {C::kMissingSegmentOrEnd, kDam, "missing segment or end of block"},
    {C::kMissingSegmentEnd, kDam, "missing end of segment marker"},
    {C::kBlockSizeMissing, kDam, "archive block size missing"},
    {C::kBlockTooLarge, kDam, "archive block too large"},
    {C::kBlockOverrun, kDam, "archive block larger than recorded"},
    {C::kArchiveCorrupted, kDam, "archive corrupted"},
    {C::kChecksumMissing, kDam, "archive checksum missing"},
    {C::kChecksumMismatch, kDam, "archive checksum mismatch"},
    {C::kTarLongNameTooLarge, kDam, "tar: long name record too large ({} bytes)"},
    {C::kTarPaxTooLarge, kDam, "tar: pax header too large ({} bytes)"},
    {C::kTarPaxMalformed, kDam, "tar: malformed pax header ({})"},
    {C::kBadTransformMagic, kDam, "bad transform magic in {}"},
    {C::kTruncatedTransformed, kDam, "truncated transformed member {}"},
    {C::kUnknownTransformKind, kDam, "unknown transform kind in {}"},
    {C::kBadTransformMetadata, kDam, "bad transform metadata"},
    {C::kCorruptTransformMetadata, kDam, "corrupt transform metadata in {}"},
    {C::kTransformSizeMismatch, kDam, "transform size mismatch in {}"},
    {C::kZipLocalHeader, kDam, "bad local header in meta in {}"},
    {C::kZipCdEntry, kDam, "bad cd entry in meta in {}"},
    {C::kZipEocd, kDam, "bad eocd in meta in {}"},
    {C::kZipTooLarge, kDam, "rebuilt zip passes 4 GiB in {}"},
    {C::kZipIntegrity, kDam, "zip transform integrity check failed in {}"},
    {C::kGzipIntegrity, kDam, "gzip transform integrity check failed in {}"},
    {C::kPngIntegrity, kDam, "png transform integrity check failed in {}"},
    {C::kEmbeddedIntegrity, kDam, "embedded-stream transform integrity check failed in {}"},
    {C::kJpegIntegrity, kDam, "jpeg transform integrity check failed in {}"},
    {C::kJpegXlCorrupt, kDam, "corrupt JPEG XL data in a jpeg transform in {}"},
    {C::kCorruptDeflate, kDam, "corrupt compressed data in {}"},
    {C::kTruncatedDeflate, kDam, "truncated compressed data in {}"},
    {C::kZpaqBadData, kDam, "{}"},
    {C::kMemberNotAsListed, kDam, "the archive changed since it was listed: {}"},

    {C::kNothingToCompress, kRef, "nothing to compress"},
    {C::kUnsupportedLevel, kRef, "unsupported compression level {}"},
    {C::kTwoItemsNamed, kRef, "two items named {}"},
    {C::kUnsupportedInput, kRef, "unsupported input type: {}"},
    {C::kNothingExtracted, kRef, "nothing extracted: every member was skipped"},
    {C::kPayloadOverLimit, kRef, "payload over limit in {}"},
    {C::kInflateOverLimit, kRef, "inflated data over limit in {}"},
    {C::kNoSuchMember, kRef, "no member named {} in the archive"},

    {C::kTarPastSize, kInt, "tar: wrote past member size"},
    {C::kTarShortMember, kInt, "tar: short member data"},
    {C::kSpoolUnderrun, kInt, "spool underrun"},
    {C::kInflateInitFailed, kInt, "inflateInit2 failed"},
    {C::kDeflateInitFailed, kInt, "deflateInit2 failed"},
    {C::kDeflateFailed, kInt, "deflate failed"},
    {C::kDigestFailed, kInt, "SHA-1 failed (libcrypto)"},
    {C::kCompressWorkerFailed, kInt, "compress worker failed"},
    {C::kDecodeWorkerFailed, kInt, "decode worker failed"},
    {C::kForeign, kInt, "{}"},
};

// A new enum value without a matching row, or a row too many, stops the build here.
static_assert(std::size(kTable) == kErrorCodeCount, "one row per code");

// Evaluated at compile time. Row i must hold code i, because row() indexes the table by the code's
// numeric value instead of searching it.
constexpr bool rows_in_enum_order() {
  for (size_t i = 0; i < std::size(kTable); ++i)
    if (size_t(kTable[i].code) != i) return false;
  return true;
}
static_assert(rows_in_enum_order(), "the table's rows follow the enum");

// The tail of the texts of failures that may or may not know their file:
// the transforms' own, which the extractor raises again with the member's
// path; without one, the text ends before it.
const std::string kInPath = " in {}";

// A value outside the enum, such as one cast from a stray integer, gets the kForeign row. That
// row's text is "{}", so the message is then just the path.
const Row& row(ErrorCode code) {
  const size_t i = size_t(code);
  return kTable[i < kErrorCodeCount ? i : size_t(ErrorCode::kForeign)];
}

}  // namespace

// The template itself, with "{}" still in it; error_message is what fills it in.
const char* error_text(ErrorCode code) { return row(code).text; }

ErrorKind error_kind(ErrorCode code) { return row(code).kind; }

// An errnum of 0 means there is no system error, so the suffix is empty. Otherwise strerror's text
// is appended in parentheses, for example " (No such file or directory)" for ENOENT on common
// platforms.
std::string errno_suffix(int errnum) {
  return errnum ? std::string(" (") + std::strerror(errnum) + ")" : std::string();
}

// Example with kCorruptDeflate, whose template is "corrupt compressed data in {}". With the path
// "a.zip" it gives "corrupt compressed data in a.zip". With an empty path the " in {}" tail is
// cut, giving "corrupt compressed data". Other templates given an empty path just lose their "{}",
// so kCannotCreate gives "cannot create ". Only the first "{}" is replaced.
std::string error_message(ErrorCode code, const std::string& path, int errnum) {
  std::string text = error_text(code);
  const size_t at = text.find("{}");
  // The length test makes sure the tail is a suffix of a longer text and not the whole text.
  if (path.empty() && text.size() > kInPath.size() &&
      text.compare(text.size() - kInPath.size(), kInPath.size(), kInPath) == 0)
    text.resize(text.size() - kInPath.size());  // raised where no file is known
  else if (at != std::string::npos)
    text.replace(at, 2, path);
  return text + errno_suffix(errnum);
}

// The finished message becomes what(). The code, path and errno are also kept, so error_code can
// recover the code later.
Error::Error(ErrorCode code, const std::string& path, int errnum)
    : std::runtime_error(error_message(code, path, errnum)),
      code_(code),
      path_(path),
      errnum_(errnum) {}

void throw_error(ErrorCode code, const std::string& path, int errnum) {
  throw Error(code, path, errnum);
}

// dynamic_cast yields null for any exception whose type is neither Error nor derived from it, and
// all of those report kForeign.
ErrorCode error_code(const std::exception& e) noexcept {
  const Error* ours = dynamic_cast<const Error*>(&e);
  return ours ? ours->code() : ErrorCode::kForeign;
}

// This has to be called from inside a catch handler. The bare throw rethrows the exception
// currently being handled, and with none in flight it calls std::terminate.
std::exception_ptr current_failure(ErrorCode otherwise) {
  try {
    throw;
  } catch (const std::exception&) {
    // Every std::exception, whether it is ours or not, is passed on unchanged with its own type
    // and message.
    return std::current_exception();
  } catch (...) {
    // Anything thrown that is not a std::exception becomes an Error carrying only the caller's
    // fallback code.
    return std::make_exception_ptr(Error(otherwise));
  }
}

}  // namespace qk
