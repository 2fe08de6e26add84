#pragma once
// Non-exportable RSA-2048 keys that seal a data key to this device and user. Provider 1
// is a hardware key store (none on this platform: it never opens); provider 2 keeps
// software keys that never leave the user's account.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/secure.h"

namespace mavo::desktop {

enum class KeyProvider : uint8_t { Hardware = 1, Software = 2 };

class DeviceKey {
 public:
  virtual ~DeviceKey() = default;
  // RSA-OAEP with SHA-256 (and MGF1 with SHA-256), no label.
  virtual std::expected<base::Bytes, std::string> encrypt(base::BytesView data) const = 0;
  virtual std::expected<base::SecretBytes, std::string> decrypt(base::BytesView data) const = 0;
};

class DeviceKeyStore {
 public:
  virtual ~DeviceKeyStore() = default;
  // Whether the provider can be used at all; no key is touched.
  virtual std::expected<void, std::string> open_provider(KeyProvider provider) = 0;
  virtual std::expected<std::unique_ptr<DeviceKey>, std::string> open_key(KeyProvider provider,
                                                                          std::string_view name) = 0;
  // Makes the key, replacing one of the same name.
  virtual std::expected<std::unique_ptr<DeviceKey>, std::string> create_key(KeyProvider provider,
                                                                            std::string_view name) = 0;
};

// Software keys as PKCS#8 PEM files, mode 0600, in `folder` (made 0700 when missing).
std::unique_ptr<DeviceKeyStore> file_device_key_store(std::filesystem::path folder);
// $XDG_DATA_HOME (or ~/.local/share), then "app.mavo.desktop/device-keys".
std::filesystem::path default_device_key_folder();

}  // namespace mavo::desktop
