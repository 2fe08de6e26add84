#pragma once
// The loaded account's identity with the key that signs for it: the account key itself,
// or, on a linked device, the device's own key with the account's certificate over it.
#include <array>
#include <optional>
#include <string>

#include "mavo/crypto/ed25519.h"

namespace mavo::crypto {

class Signer {
 public:
  Signer(std::string identity, SigningKey key)
      : identity_(std::move(identity)), key_(std::move(key)) {}
  Signer(std::string identity, SigningKey device_key, const std::array<uint8_t, 64>& device_certificate)
      : identity_(std::move(identity)), key_(std::move(device_key)), certificate_(device_certificate) {}

  const std::string& identity() const { return identity_; }
  const SigningKey& key() const { return key_; }
  // Present when `key` is a device key certified by the account.
  const std::optional<std::array<uint8_t, 64>>& device_certificate() const { return certificate_; }

  // The device's own certified key beside the account key: it signs for the mailboxes
  // that name this device. On a linked device that is `key` itself.
  struct Device {
    SigningKey key;
    std::array<uint8_t, 64> certificate{};
  };
  std::optional<Device> device() const {
    if (certificate_) return Device{key_, *certificate_};
    return device_;
  }
  void set_device(SigningKey key, const std::array<uint8_t, 64>& certificate) {
    device_ = Device{std::move(key), certificate};
  }

 private:
  std::string identity_;
  SigningKey key_;
  std::optional<std::array<uint8_t, 64>> certificate_;
  std::optional<Device> device_;
};

}  // namespace mavo::crypto
