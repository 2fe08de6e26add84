#pragma once
// The one error type of the crypto layer. Kinds keep their order: callers and the
// core's own error map them one to one.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace mavo::crypto {

class CryptoError {
 public:
  enum Kind : uint8_t {
    SignatureKeyGeneration,
    KeyPackageBuild,
    GroupOperation,
    MessageProcessing,
    Serialization,
    UnexpectedMessageType,
    PeerMismatch,
    IdentityRestore,
    Provisioning,
    SymmetricBox,
    InvalidDeviceCertificate,
    Signing,
    SignatureVerification,
  };

  // For the kinds that carry no text the detail is ignored and kept empty.
  CryptoError(Kind kind, std::string detail = {});

  Kind kind() const { return kind_; }
  // The text a message-carrying kind carries (empty for the others).
  const std::string& detail() const { return detail_; }
  bool carries_message() const { return carries_message(kind_); }
  static bool carries_message(Kind kind);

  // The display text: the kind's fixed text, or its prefix followed by the detail.
  std::string message() const;
  std::string display() const { return message(); }

  // A message the group has moved past (seen before, or from an earlier epoch): the
  // receiver has nothing left to do with it.
  bool stale() const { return stale_; }
  CryptoError& mark_stale() {
    stale_ = true;
    return *this;
  }

  bool operator==(const CryptoError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
  bool stale_ = false;
};

template <typename T>
using Result = std::expected<T, CryptoError>;

inline std::unexpected<CryptoError> fail(CryptoError::Kind kind, std::string detail = {}) {
  return std::unexpected(CryptoError(kind, std::move(detail)));
}

}  // namespace mavo::crypto
