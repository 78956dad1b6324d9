// The error vocabulary: every code has a kind and a text, messages are made
// from the table exactly as the throw sites used to write them, and the
// helpers for handlers let a cancellation pass.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>

#include <libzpaq.h>

#include "engine/container.h"
#include "engine/entry.h"
#include "engine/error.h"
#include "engine/tar.h"
#include "temp_dir.h"

namespace {

using qk::ErrorCode;
using qk::ErrorKind;

// Treats every integer below kErrorCodeCount as a code, so the tests walk the whole enum by index.
ErrorCode code_at(size_t i) { return static_cast<ErrorCode>(i); }

// For each code, the text must be non-null and non-empty, hold at most one "{}" placeholder, and
// not be shared with another code. The kind must also be one of the four listed.
TEST(ErrorTable, EveryCodeHasAKindAndAText) {
  std::set<std::string> fixed;  // texts that are not the library's words
  for (size_t i = 0; i < qk::kErrorCodeCount; ++i) {
    const char* text = qk::error_text(code_at(i));
    ASSERT_NE(text, nullptr) << i;
    const std::string t = text;
    EXPECT_FALSE(t.empty()) << i;
    const size_t at = t.find("{}");
    if (at != std::string::npos) {
      // Searching again after the first "{}" finds any second placeholder.
      EXPECT_EQ(t.find("{}", at + 2), std::string::npos) << "one place for the path: " << t;
    }
    // The bare "{}" is shared by several codes by design, so it is left out of the uniqueness
    // check.
    if (t != "{}") {
      EXPECT_TRUE(fixed.insert(t).second) << "two codes share the text " << t;
    }
    const ErrorKind kind = qk::error_kind(code_at(i));
    EXPECT_TRUE(kind == ErrorKind::kEnvironment || kind == ErrorKind::kDamaged ||
                kind == ErrorKind::kRefused || kind == ErrorKind::kInternal)
        << i;
  }
}

// Exactly four codes have the bare "{}" text, so for them the message is the given text, whole.
TEST(ErrorTable, OnlyTheLibrarysAndForeignCodesCarryAnotherTextWhole) {
  std::set<ErrorCode> whole;
  for (size_t i = 0; i < qk::kErrorCodeCount; ++i)
    if (std::string(qk::error_text(code_at(i))) == "{}") whole.insert(code_at(i));
  EXPECT_EQ(whole, (std::set<ErrorCode>{ErrorCode::kZpaqOutOfMemory, ErrorCode::kZpaqWriteError,
                                         ErrorCode::kZpaqBadData, ErrorCode::kForeign}));
}

// The messages as the throw sites composed them before there were codes.
TEST(ErrorMessage, ReadsAsTheEngineAlwaysWroteIt) {
  // `path` fills the placeholder. A nonzero `errnum` appends the system's text in parentheses, and
  // 0 appends nothing.
  struct Case {
    ErrorCode code;
    const char* path;
    int errnum;
    std::string message;
  };
  // The placeholder sits in different positions across these texts. It also carries values that
  // are not paths, such as a byte count or a level. For kZpaqBadData it becomes the entire
  // message.
  const Case cases[] = {
      {ErrorCode::kCannotCreate, "/ro/a", EACCES, "cannot create /ro/a (Permission denied)"},
      {ErrorCode::kCannotCreate, "/x", 0, "cannot create /x"},
      {ErrorCode::kCannotOpenInput, "/in/f", ENOENT, "cannot open: /in/f (No such file or directory)"},
      {ErrorCode::kWriteFailed, "/dev/full", ENOSPC, "write failed: /dev/full (No space left on device)"},
      {ErrorCode::kSpoolWriteFailed, "/tmp", ENOSPC, "spool write failed in /tmp (No space left on device)"},
      {ErrorCode::kRenameToFailed, "/w/a.zpaq", EXDEV,
       "rename to /w/a.zpaq failed (Invalid cross-device link)"},
      {ErrorCode::kBlockSeekFailed, "", 0, "seek failed"},
      {ErrorCode::kSeekFailed, "/a.zpaq", ESPIPE, "seek failed: /a.zpaq (Illegal seek)"},
      {ErrorCode::kTarLongNameTooLarge, "70000", 0, "tar: long name record too large (70000 bytes)"},
      {ErrorCode::kUnsupportedLevel, "9", 0, "unsupported compression level 9"},
      {ErrorCode::kTwoItemsNamed, "same: /a/same and /b/same", 0,
       "two items named same: /a/same and /b/same"},
      {ErrorCode::kChecksumMismatch, "", 0, "archive checksum mismatch"},
      {ErrorCode::kNothingExtracted, "", 0, "nothing extracted: every member was skipped"},
      {ErrorCode::kZpaqBadData, "unexpected end of file", 0, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qk::error_message(c.code, c.path, c.errnum), c.message);
    // A qk::Error built from the same arguments must give the same message and keep the code, path
    // and errnum. Its kind comes from the code.
    qk::Error e(c.code, c.path, c.errnum);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.path(), c.path);
    EXPECT_EQ(e.errnum(), c.errnum);
    EXPECT_EQ(e.kind(), qk::error_kind(c.code));
  }
}

// The suffix is a leading space and the strerror text in parentheses. For 0 it is empty.
TEST(ErrorMessage, ErrnoSuffix) {
  EXPECT_EQ(qk::errno_suffix(0), "");
  EXPECT_EQ(qk::errno_suffix(ENOENT), " (No such file or directory)");
}

// error_code reads the code from the exception's type, not its text. A plain runtime_error with
// identical wording, and any non-runtime exception, both come back as kForeign.
TEST(Error, IsARuntimeErrorWithItsCode) {
  try {
    qk::throw_error(ErrorCode::kReadFailed, "/in", EIO);
    FAIL() << "throw_error returned";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "read failed: /in (Input/output error)");
    EXPECT_EQ(qk::error_code(e), ErrorCode::kReadFailed);
  }
  EXPECT_EQ(qk::error_code(std::runtime_error("read failed: /in")), ErrorCode::kForeign)
      << "a message that reads like ours is still not ours";
  EXPECT_EQ(qk::error_code(std::bad_alloc()), ErrorCode::kForeign);
}

// Cancelled carries no code, yet it still converts to a runtime_error whose text is "cancelled".
TEST(Error, CancelledIsNoFailure) {
  EXPECT_EQ(qk::error_code(qk::Cancelled()), ErrorCode::kForeign);
  EXPECT_STREQ(qk::Cancelled().what(), "cancelled");
  // Still the runtime error it always was.
  const std::runtime_error& as_runtime = qk::Cancelled();
  EXPECT_STREQ(as_runtime.what(), "cancelled");
}

// succeeds returns true when the callable returns and false on qk::Error or another std exception.
// It rethrows Cancelled and anything that is not a std exception, such as an int.
TEST(ErrorHelpers, SucceedsSwallowsFailuresButNotACancellation) {
  EXPECT_TRUE(qk::succeeds([] {}));
  EXPECT_FALSE(qk::succeeds([] { qk::throw_error(ErrorCode::kCorruptDeflate); }));
  EXPECT_FALSE(qk::succeeds([] { throw std::bad_alloc(); }));
  EXPECT_THROW(qk::succeeds([] { throw qk::Cancelled(); }), qk::Cancelled);
  EXPECT_THROW(qk::succeeds([] { throw 42; }), int);
}

TEST(ErrorHelpers, CurrentFailureKeepsTheExceptionOrGivesItACode) {
  // Calls current_failure inside the catch, where the active exception exists. It returns a null
  // pointer if nothing was thrown.
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return qk::current_failure(ErrorCode::kDecodeWorkerFailed);
    }
    return std::exception_ptr();
  };
  std::exception_ptr ours = caught([] { qk::throw_error(ErrorCode::kChecksumMismatch); });
  try {
    std::rethrow_exception(ours);
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kChecksumMismatch);
  }
  // A std exception that is not a qk::Error is kept as it is rather than wrapped.
  std::exception_ptr foreign = caught([] { throw std::bad_alloc(); });
  EXPECT_THROW(std::rethrow_exception(foreign), std::bad_alloc);
  // Only a non-std exception receives the fallback code, together with that code's text.
  std::exception_ptr odd = caught([] { throw 42; });
  try {
    std::rethrow_exception(odd);
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kDecodeWorkerFailed);
    EXPECT_STREQ(e.what(), "decode worker failed");
  }
}

// libzpaq's words are read once, where the library reports them, and the
// message stays the library's own.
TEST(ZpaqBoundary, TheLibrarysWordsBecomeCodes) {
  struct Case {
    const char* words;
    ErrorCode code;
  };
  // Several library phrases can map to one code. The message keeps the library's phrase unchanged.
  const Case cases[] = {
      {"Out of memory", ErrorCode::kZpaqOutOfMemory},
      {"allocx failed", ErrorCode::kZpaqOutOfMemory},
      {"Write error", ErrorCode::kZpaqWriteError},
      {"unexpected end of file", ErrorCode::kZpaqBadData},
      {"Bad ZPAQL opcode", ErrorCode::kZpaqBadData},
      {"archive corrupted", ErrorCode::kZpaqBadData},
  };
  for (const Case& c : cases) {
    try {
      // The test expects libzpaq::error, as linked here, to throw qk::Error rather than return.
      libzpaq::error(c.words);
      ADD_FAILURE() << "libzpaq::error returned";
    } catch (const qk::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.words;
      EXPECT_STREQ(e.what(), c.words);
    }
  }
}

TEST(ZpaqBoundary, AFailureInsideTheLibraryArrivesWithItsCode) {
  struct Nothing : libzpaq::Reader {
    // Returns -1 at once, so the model header read ends before it starts.
    int get() override { return -1; }
  } empty;
  libzpaq::ZPAQL model;
  try {
    model.read(&empty);
    ADD_FAILURE() << "an empty model header was accepted";
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kZpaqBadData) << e.what();
  }
}

// A failure in a decode worker reaches the caller of qk::extract as the
// same qk::Error, code and all, not as a message retold.
class ErrorTransport : public qktest::TempDirTest {};

// Two stored blocks with two threads let the second block fail during decoding. The failure must
// still reach the caller as the same qk::Error with kChecksumMismatch and its table text.
TEST_F(ErrorTransport, ADecodeWorkersFailureKeepsItsCode) {
  std::string tar;
  qk::TarWriter w([&](const unsigned char* p, size_t n) {
    tar.append(reinterpret_cast<const char*>(p), n);
  });
  const std::string data = qktest::pattern_bytes(100000);
  w.file_header("a", data.size(), 0644, 0);
  w.write_data(data.data(), data.size());
  w.finish_member();
  w.end();
  unsigned char head[qk::kHeaderSize];
  qk::ArcHeader header;
  // tar_size matches the tar stream, so the header itself is consistent and only the checksum is
  // wrong.
  header.tar_size = tar.size();
  qk::encode_header(header, head);
  const std::string first = qktest::block_of(tar.substr(0, tar.size() / 2), "1");
  std::string second = qktest::block_of(tar.substr(tar.size() / 2), "1");
  second[second.size() - 2] ^= 0x01;  // the last byte of the stored SHA-1
  const std::string archive = path("two.zpaq");
  qktest::write_file(archive, std::string(reinterpret_cast<const char*>(head), sizeof head) +
                                  first + second);
  qk::ArcOpts opts;
  // More than one thread lets the blocks be decoded away from the caller's thread.
  opts.threads = 2;
  qk::Progress progress;
  try {
    qk::extract(archive, path("out"), opts, progress, nullptr);
    ADD_FAILURE() << "a block with a wrong checksum was accepted";
  } catch (const qk::Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kChecksumMismatch) << e.what();
    EXPECT_STREQ(e.what(), "archive checksum mismatch");
  }
}

}  // namespace
