#include "engine/sha1.h"

#include <openssl/evp.h>

#include "engine/error.h"

namespace qk {

void Sha1::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha1::Sha1() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw_error(ErrorCode::kDigestFailed);
  start();
}

void Sha1::start() {
  if (EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
    throw_error(ErrorCode::kDigestFailed);
}

void Sha1::write(const void* data, size_t n) {
  if (n && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw_error(ErrorCode::kDigestFailed);
}

Sha1::Digest Sha1::digest() {
  Digest out;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1 || length != kSize)
    throw_error(ErrorCode::kDigestFailed);
  start();
  return out;
}

}  // namespace qk
