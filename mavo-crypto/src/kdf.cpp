#include "mavo/crypto/kdf.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>

#include "openssl_util.h"

namespace mavo::crypto {

namespace {

// Argon2's result does not depend on how many threads fill the lanes; a header that asks
// for millions of lanes must not start millions of threads.
constexpr uint32_t kMaxArgonThreads = 4;

}  // namespace

std::optional<base::SecretBytes> hkdf_sha256(base::BytesView salt, base::BytesView ikm,
                                             base::BytesView info, size_t length) {
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr,
                                                                 EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()),
                                                  ikm.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()),
                                                  info.size());
  params[n] = OSSL_PARAM_construct_end();
  base::SecretBytes out{base::Bytes(length)};
  if (!ctx || length == 0 || length > 255 * 32 ||
      EVP_KDF_derive(ctx.get(), out.mut().data(), out.size(), params) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

base::SecretBytes pbkdf2_hmac_sha512(base::BytesView password, base::BytesView salt,
                                     uint32_t iterations, size_t length) {
  base::SecretBytes out{base::Bytes(length)};
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                        salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations),
                        EVP_sha512(), static_cast<int>(length), out.mut().data()) != 1) {
    detail::openssl_fatal("PBKDF2");
  }
  return out;
}

std::expected<base::SecretBytes, std::string> argon2id(base::BytesView password, base::BytesView salt,
                                                       const Argon2Costs& costs, size_t length) {
  base::SecretBytes out{base::Bytes(length)};
  argon2_context ctx{};
  ctx.out = out.mut().data();
  ctx.outlen = static_cast<uint32_t>(length);
  ctx.pwd = const_cast<uint8_t*>(password.data());
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = costs.passes;
  ctx.m_cost = costs.memory_kib;
  ctx.lanes = costs.lanes;
  ctx.threads = std::clamp<uint32_t>(costs.lanes, 1, kMaxArgonThreads);
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  return out;
}

}  // namespace mavo::crypto
