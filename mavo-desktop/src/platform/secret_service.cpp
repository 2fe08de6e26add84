// The keyring over the freedesktop Secret Service, through libsecret. One item per slot,
// found by its attributes: the service, the user name and the target "{user}.{service}".
#include <libsecret/secret.h>

#include "base/utf8.h"
#include "mavo/desktop/platform/keyring.h"

namespace mavo::desktop {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.mavo.desktop.AccountSecret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// A bus that cannot be reached is told apart from a refusal by the service.
std::string error_text(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  const bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  if (error) g_error_free(error);
  return unreachable ? keyring_unreachable(message) : keyring_failure(message);
}

// Whether the entry exists but sits in a locked collection. A lookup or a clear asks
// for an unlock prompt, and when none can be shown they answer as if nothing matched:
// that must not read as a missing secret (nor count as a deleted one).
bool locked_entry_exists(const KeyringEntry& entry) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    if (error) g_error_free(error);
    return false;
  }
  const std::string target = entry.target();
  GHashTable* attrs = secret_attributes_build(schema(), "service", entry.service.c_str(), "username",
                                              entry.user.c_str(), "target", target.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, schema(), attrs, SECRET_SEARCH_ALL, nullptr, &error);
  bool locked = false;
  for (GList* i = items; i; i = i->next) {
    if (secret_item_get_locked(static_cast<SecretItem*>(i->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  if (error) g_error_free(error);
  g_object_unref(service);
  return locked;
}

constexpr std::string_view kLockedKeyring = "the keyring that holds this account's secret is locked";

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<std::optional<base::SecretBytes>, std::string> read(const KeyringEntry& entry) override {
    GError* error = nullptr;
    const std::string target = entry.target();
    gchar* found = secret_password_lookup_sync(schema(), nullptr, &error, "service", entry.service.c_str(),
                                               "username", entry.user.c_str(), "target", target.c_str(),
                                               nullptr);
    if (error) return std::unexpected(error_text(error));
    if (!found) {
      if (locked_entry_exists(entry)) return std::unexpected(keyring_unreachable(kLockedKeyring));
      return std::optional<base::SecretBytes>{};
    }
    base::SecretBytes text = base::SecretBytes::from_text(found);
    secret_password_free(found);  // zeroes it
    if (!base::is_utf8(text.text())) return std::unexpected(std::string(kKeyringNotUtf8));
    return std::optional<base::SecretBytes>{std::move(text)};
  }

  std::expected<void, std::string> write(const KeyringEntry& entry, base::BytesView text) override {
    // libsecret takes a NUL-terminated text.
    base::Bytes with_nul;
    with_nul.reserve(text.size() + 1);
    with_nul.assign(text.begin(), text.end());
    with_nul.push_back(0);
    base::SecretBytes secret(std::move(with_nul));
    const std::string_view as_text(reinterpret_cast<const char*>(text.data()), text.size());
    if (!base::is_utf8(as_text)) return std::unexpected(std::string(kKeyringNotUtf8));
    if (as_text.find('\0') != std::string_view::npos) return std::unexpected(keyring_failure("the text holds a NUL"));
    GError* error = nullptr;
    const std::string target = entry.target();
    const std::string label = "Mavo account secret (" + entry.user + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                               reinterpret_cast<const gchar*>(secret.data()), nullptr, &error, "service",
                               entry.service.c_str(), "username", entry.user.c_str(), "target",
                               target.c_str(), nullptr);
    if (error) return std::unexpected(error_text(error));
    return {};
  }

  std::expected<void, std::string> remove(const KeyringEntry& entry) override {
    GError* error = nullptr;
    const std::string target = entry.target();
    // FALSE without an error: nothing matched, which counts as removed.
    secret_password_clear_sync(schema(), nullptr, &error, "service", entry.service.c_str(), "username",
                               entry.user.c_str(), "target", target.c_str(), nullptr);
    if (error) return std::unexpected(error_text(error));
    if (locked_entry_exists(entry)) return std::unexpected(keyring_unreachable(kLockedKeyring));
    return {};
  }
};

}  // namespace

std::unique_ptr<Keyring> secret_service_keyring() { return std::make_unique<SecretServiceKeyring>(); }

}  // namespace mavo::desktop
