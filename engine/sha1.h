// sha1.h - the SHA-1 of a byte stream, as every ZPAQ block stores it.
//
// Every block our writer makes carries the SHA-1 of its decoded bytes, and
// the extractor checks it before any of the block is handed on; both hash
// every byte of the tar stream. libzpaq's own SHA-1 is portable C++ at a
// few hundred MB/s, a fifth of a sparse file's extraction time; OpenSSL's
// libcrypto picks the processor's SHA instructions where there are any and
// is several times faster. The digest is the same SHA-1, so archives do not
// change and libzpaq's readers verify them as before.
//
// qk::Sha1 owns one libcrypto digest context. write() takes the bytes in
// pieces of any size, digest() gives the 20 bytes of everything written
// since construction or the previous digest() and starts over. Zeros at
// the start are counted rather than hashed until other bytes come: a
// sparse file's holes make blocks of nothing but zeros, mostly of one
// length, and the digest of n zeros is computed once per length and kept
// (a few lengths, shared by all threads). A failure of
// libcrypto (out of memory, a provider without SHA-1) throws qk::Error
// kDigestFailed; std::bad_alloc is not used, so the code survives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace qk {

class Sha1 {
 public:
  static constexpr size_t kSize = 20;
  using Digest = std::array<unsigned char, kSize>;

  Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void write(const void* data, size_t n);
  Digest digest();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  void start();
  void update(const void* data, size_t n);

  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool zeros_only_ = true;  // nothing but zeros written since the start
  uint64_t zeros_ = 0;      // how many, not yet hashed
};

}  // namespace qk
