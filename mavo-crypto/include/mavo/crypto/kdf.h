#pragma once
// Key derivation: HKDF-SHA256, PBKDF2-HMAC-SHA512 and Argon2id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/secure.h"

namespace mavo::crypto {

// RFC 5869 with SHA-256; an empty salt is the hash length of zeros. Nothing when the
// output length is beyond what HKDF allows.
std::optional<base::SecretBytes> hkdf_sha256(base::BytesView salt, base::BytesView ikm,
                                             base::BytesView info, size_t length);

base::SecretBytes pbkdf2_hmac_sha512(base::BytesView password, base::BytesView salt,
                                     uint32_t iterations, size_t length);

struct Argon2Costs {
  uint32_t memory_kib = 0;
  uint32_t passes = 0;
  uint32_t lanes = 0;
};

// Argon2id version 0x13, no secret and no associated data. The failure is the
// library's text (for example for costs it refuses).
std::expected<base::SecretBytes, std::string> argon2id(base::BytesView password, base::BytesView salt,
                                                       const Argon2Costs& costs, size_t length);

}  // namespace mavo::crypto
