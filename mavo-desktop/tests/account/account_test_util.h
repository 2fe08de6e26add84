#pragma once
// Shared pieces of the account tests: environment switches, temporary folders, a fake
// device key store and cheap app-lock blobs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/endian.h"
#include "mavo/crypto/aead.h"
#include "mavo/crypto/kdf.h"
#include "mavo/desktop/account/account_secret.h"
#include "mavo/desktop/account/data_folder.h"

namespace mavo::desktop::testing {

inline constexpr std::string_view kPhrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Sets (or unsets) a variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mavo-account-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A key store whose providers and keys a test controls. Keys are software RSA keys
// kept in a folder of their own.
class FakeKeyStore final : public DeviceKeyStore {
 public:
  explicit FakeKeyStore(std::filesystem::path folder) : real_(file_device_key_store(std::move(folder))) {}

  std::expected<void, std::string> open_provider(KeyProvider p) override {
    if (!provider_opens(p)) return std::unexpected(std::string("provider closed"));
    return {};
  }
  std::expected<std::unique_ptr<DeviceKey>, std::string> open_key(KeyProvider p, std::string_view name) override {
    ++opens;
    if (!provider_opens(p)) return std::unexpected(std::string("provider closed"));
    return real_->open_key(KeyProvider::Software, std::string(name) + suffix(p));
  }
  std::expected<std::unique_ptr<DeviceKey>, std::string> create_key(KeyProvider p, std::string_view name) override {
    ++creates;
    if (!provider_opens(p) || !keys_can_be_made) return std::unexpected(std::string("cannot make keys"));
    return real_->create_key(KeyProvider::Software, std::string(name) + suffix(p));
  }

  bool hardware = false, software = true, keys_can_be_made = true;
  int opens = 0, creates = 0;

 private:
  bool provider_opens(KeyProvider p) const { return p == KeyProvider::Hardware ? hardware : software; }
  static std::string suffix(KeyProvider p) { return p == KeyProvider::Hardware ? "-hw" : "-sw"; }
  std::unique_ptr<DeviceKeyStore> real_;
};

// An AppLockBlob laid out by hand, with costs of our choosing (cheap ones keep the tests fast).
inline std::string make_blob(std::string_view secret, std::string_view passcode, crypto::Argon2Costs costs = {64, 1, 1}) {
  const auto salt = base::random_array<16>();
  const auto nonce = base::random_array<12>();
  auto key = crypto::argon2id(base::as_bytes(passcode), salt, costs, 32);
  EXPECT_TRUE(key);
  base::Bytes aad = base::concat(std::array<uint8_t, 1>{1}, salt, nonce);
  base::Writer w;
  w.u8(1).u32_be(costs.memory_kib).u32_be(costs.passes).u32_be(costs.lanes).bytes(salt).bytes(nonce);
  w.bytes(crypto::aead_seal(key->view().first<32>(), nonce, aad, base::as_bytes(secret)));
  return base::base64_encode(w.view());
}

struct LogRecord {
  LogLevel level;
  std::string tag, message;
};

// Everything an account-layer call needs, over an in-memory keyring.
struct AccountBench {
  TempDir dir;
  MemoryKeyring keyring;
  FakeKeyStore keys{dir.path() / "keys"};
  ActiveSlot slot;
  std::vector<LogRecord> logs;  // read once the calls are over
  std::mutex logs_mu;            // calls may log from several threads at once
  AccountPlatform platform{keyring, keys, slot,
                           [this](LogLevel l, std::string_view t, std::string_view m) {
                             std::lock_guard lock(logs_mu);
                             logs.push_back({l, std::string(t), std::string(m)});
                           }};

  AccountBench() { slot.set(""); }
  void store(std::string_view text) { ASSERT_TRUE(keyring.write(credential_entry(slot.get()), base::as_bytes(text))); }
  std::optional<std::string> stored() {
    auto r = keyring.read(credential_entry(slot.get()));
    if (!r || !*r) return std::nullopt;
    return std::string((*r)->text());
  }
};

}  // namespace mavo::desktop::testing
