/*
 * Computes SHA-1 through libcrypto's EVP interface, with a shortcut for streams that are nothing
 * but zeros. While only zeros arrive, write() counts them instead of hashing. At the first other
 * byte it hashes the counted zeros, then everything after. digest() either takes the digest of n
 * zeros from a small cache shared by all threads, or finishes the context. Either way it then
 * resets the count and restarts the context, so one Sha1 serves stream after stream.
 */
#include "engine/sha1.h"

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "engine/error.h"

namespace qk {
namespace {

bool all_zero(const unsigned char* p, size_t n) {
  // Comparing each byte with the next shows they are all equal, so with a zero first byte all are
  // zero; zero bytes count as all zero.
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Zeros are hashed from this buffer in pieces of at most 64 KiB: n = 150000 goes as 65536, 65536
// and 18928.
const unsigned char kZeros[64 * 1024] = {};

// Feeds n zero bytes to a started context.
bool hash_zeros(EVP_MD_CTX* ctx, uint64_t n) {
  while (n > 0) {
    const size_t piece = n < sizeof kZeros ? size_t(n) : sizeof kZeros;
    if (EVP_DigestUpdate(ctx, kZeros, piece) != 1) return false;
    n -= piece;
  }
  return true;
}

// The digest of n zero bytes, computed once per length. Only a few lengths
// are kept: those of whole blocks of holes recur, the rest do not.
Sha1::Digest digest_of_zeros(uint64_t n) {
  static std::mutex mutex;
  static std::map<uint64_t, Sha1::Digest> known;
  constexpr size_t kKept = 16;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = known.find(n);
    if (it != known.end()) return it->second;
  }
  // The hash is computed outside the lock, so two threads may compute the same length at once;
  // emplace keeps whichever entry came first.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Sha1::Digest d;
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 || !hash_zeros(ctx.get(), n) ||
      EVP_DigestFinal_ex(ctx.get(), d.data(), &length) != 1 || length != Sha1::kSize)
    throw_error(ErrorCode::kDigestFailed);
  std::lock_guard<std::mutex> lock(mutex);
  // With 16 lengths kept, the smallest length goes, since a map begins with its smallest key.
  if (known.size() >= kKept) known.erase(known.begin());
  known.emplace(n, d);
  return d;
}

}  // namespace

void Sha1::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw_error(ErrorCode::kDigestFailed);
  start();
}

void Sha1::start() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
    throw_error(ErrorCode::kDigestFailed);
}

void Sha1::update(const void* data, size_t n) {
  if (n && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw_error(ErrorCode::kDigestFailed);
}

void Sha1::write(const void* data, size_t n) {
  if (zeros_only_) {
    if (all_zero(static_cast<const unsigned char*>(data), n)) {
      zeros_ += n;
      return;
    }
    // The withheld zeros precede these bytes in the stream, so they are hashed first to keep the
    // digest the same as hashing every byte.
    if (!hash_zeros(ctx_.get(), zeros_)) throw_error(ErrorCode::kDigestFailed);
    zeros_only_ = false;
    zeros_ = 0;
  }
  update(data, n);
}

Sha1::Digest Sha1::digest() {
  Digest out;
  // An empty stream takes the EVP path and yields the digest of no bytes.
  if (zeros_only_ && zeros_ > 0) {
    out = digest_of_zeros(zeros_);
  } else {
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != kSize)
      throw_error(ErrorCode::kDigestFailed);
  }
  zeros_only_ = true;
  zeros_ = 0;
  // The context is restarted after either path, so the next write begins a new stream.
  start();
  return out;
}

}  // namespace qk
