// Software device keys: RSA-2048 private keys in PEM files readable by their owner only.
// The keys stay outside the keyring on purpose: a copy of the keyring alone (another
// machine, another user) must not open what they seal.
#include "mavo/desktop/platform/device_key_store.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/encoding.h"
#include "mavo/desktop/paths.h"

namespace mavo::desktop {

namespace fs = std::filesystem;

namespace {

// With these deleters each early return below releases its OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Reports the oldest queued error and clears the rest, so that a later failure does not pick up a
// stale one. If the queue is empty, the text is what alone.
std::string openssl_text(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

// Encryption and decryption share this because the padding and both digests must agree for the
// data to open again. It needs a context that has already been initialised for one of the two.
// With SHA-256 and a 2048-bit key, one call can seal at most 256 - 2 * 32 - 2 = 190 bytes.
bool setup_oaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1;
}

class RsaKey final : public DeviceKey {
 public:
  explicit RsaKey(PkeyPtr key) : key_(std::move(key)) {}

  std::expected<base::Bytes, std::string> encrypt(base::BytesView data) const override {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t len = 0;
    // The call with a null output only asks for the room needed; the real work is the second call,
    // which sets len to the bytes written.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || !setup_oaep(ctx.get()) ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
      return std::unexpected(openssl_text("key encryption failed"));
    }
    base::Bytes out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, data.data(), data.size()) != 1) {
      return std::unexpected(openssl_text("key encryption failed"));
    }
    out.resize(len);
    return out;
  }

  // The size query gives an upper bound, not the length of the plaintext: with a 2048-bit key a
  // sealed 32-byte secret still asks for a far larger buffer. The second call sets len to the true
  // length.
  std::expected<base::SecretBytes, std::string> decrypt(base::BytesView data) const override {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || !setup_oaep(ctx.get()) ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) {
      return std::unexpected(openssl_text("key decryption failed"));
    }
    base::SecretBytes out{base::Bytes(len)};
    if (EVP_PKEY_decrypt(ctx.get(), out.mut().data(), &len, data.data(), data.size()) != 1) {
      return std::unexpected(openssl_text("key decryption failed"));
    }
    // Without this cut the caller would get the unused end of the buffer as part of the secret.
    base::Bytes trimmed(out.data(), out.data() + len);
    return base::SecretBytes(std::move(trimmed));
  }

 private:
  PkeyPtr key_;
};

// The key name may carry MAVO_PROFILE: every byte other than a letter, a digit, "-" or
// "_" is written as "%XX", so no name can leave the folder.
std::string file_name(std::string_view name) {
  std::string out;
  // The byte must be unsigned, as isalnum is undefined for negative values.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // "a/b" becomes "a%2Fb.pem". "%" is escaped too, so two different names cannot end up in the
      // same file.
      out += base::hex_encode_upper(base::BytesView(&c, 1));
    }
  }
  return out + ".pem";
}

class FileKeyStore final : public DeviceKeyStore {
 public:
  explicit FileKeyStore(fs::path folder) : folder_(std::move(folder)) {}

  std::expected<void, std::string> open_provider(KeyProvider provider) override {
    // Callers that ask for another provider get an error here, not a software key in its place.
    if (provider != KeyProvider::Software) {
      return std::unexpected(std::string("no hardware key store on this system"));
    }
    std::error_code ec;
    // Both key methods come through here first, so even opening a key makes the folder. New
    // folders follow the umask, and the chmod after this narrows the key folder itself, including
    // one that already existed.
    fs::create_directories(folder_, ec);
    if (ec) return std::unexpected("key folder: " + ec.message());
    ::chmod(folder_.c_str(), 0700);
    return {};
  }

  std::expected<std::unique_ptr<DeviceKey>, std::string> open_key(KeyProvider provider,
                                                                  std::string_view name) override {
    if (auto ok = open_provider(provider); !ok) return std::unexpected(ok.error());
    const fs::path path = folder_ / file_name(name);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    // Any failure to open the file is reported as a missing key, whatever the cause.
    if (!f) return std::unexpected("no key named " + std::string(name));
    PkeyPtr key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
    // RsaKey sets RSA padding on each operation, so another kind of key is turned away here and
    // not at first use.
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
      return std::unexpected(openssl_text("unreadable key " + std::string(name)));
    }
    return std::make_unique<RsaKey>(std::move(key));
  }

  // A key already stored under this name is replaced, and what it sealed can then no longer be
  // opened; call open_key first when an old key may exist. The new key is written in full under a
  // temporary name and then renamed, so a failed write leaves the old one in place.
  std::expected<std::unique_ptr<DeviceKey>, std::string> create_key(KeyProvider provider,
                                                                    std::string_view name) override {
    if (auto ok = open_provider(provider); !ok) return std::unexpected(ok.error());
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return std::unexpected(openssl_text("key generation failed"));
    const fs::path path = folder_ / file_name(name);
    const fs::path temp = fs::path(path).concat(".tmp");
    ::unlink(temp.c_str());
    // O_EXCL makes sure the file is new and so gets mode 0600, instead of keeping the mode of an
    // older one. A temporary file left by an interrupted run was unlinked just before, or this
    // would fail.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("key file: " + std::string(std::strerror(errno)));
    // Once this succeeds, f owns the descriptor and fclose closes it; only the failure branch
    // closes fd itself.
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
      ::close(fd);
      return std::unexpected(std::string("key file: cannot open"));
    }
    // fflush hands the buffer to the kernel and fsync puts it on disk, in that order. Renaming
    // before that could leave the final name on an incomplete key after a crash.
    const bool written = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                         std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    std::fclose(f);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return std::unexpected(openssl_text("key file could not be written"));
    }
    return std::make_unique<RsaKey>(std::move(key));
  }

 private:
  fs::path folder_;
};

}  // namespace

// Touches nothing on disk; the folder is made when a provider or key is first opened.
std::unique_ptr<DeviceKeyStore> file_device_key_store(fs::path folder) {
  return std::make_unique<FileKeyStore>(std::move(folder));
}

// Uses user_data_dir and not data_dir, so the keys do not land in a portable folder and travel
// with it. With neither XDG_DATA_HOME nor HOME usable, the folder is relative to the working
// directory.
fs::path default_device_key_folder() {
  auto dir = user_data_dir();
  return (dir ? *dir : fs::path(".") / kAppIdentifier) / "device-keys";
}

}  // namespace mavo::desktop
