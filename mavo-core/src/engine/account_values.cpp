// Account-local values in the kv table, the storage report and the saved-messages chat.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "event/utf8.h"
#include "mavo/core/engine/client.h"
#include "store/columns.h"

namespace mavo::core {

// The "app:" prefix keeps these names apart from the client's own keys, such as "view_secret", and
// is what export_app_settings selects by.
CoreResult<std::optional<base::Bytes>> Client::app_get(std::string_view name) {
  return store->kv_get("app:" + std::string(name));
}

CoreResult<void> Client::app_set(std::string_view name, base::BytesView value) {
  return store->kv_set("app:" + std::string(name), value);
}

// A name never set is a success with no value, while bytes that are not UTF-8 are an error;
// saved_pinned treats such bytes as not set.
CoreResult<std::optional<std::string>> Client::stored_display_name() {
  auto v = store->kv_get("display_name");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  std::string text = base::to_string(**v);
  if (utf8_error_at(text)) return core_fail(CoreError::InvalidUtf8);
  return std::optional<std::string>(std::move(text));
}

// Made on first use and read back from then on. A stored value that is not 32 bytes long counts as
// missing and is overwritten.
CoreResult<std::array<uint8_t, 32>> Client::view_secret() {
  auto v = store->kv_get("view_secret");
  if (!v) return std::unexpected(v.error());
  std::array<uint8_t, 32> out{};
  if (*v && (*v)->size() == 32) {
    std::copy((*v)->begin(), (*v)->end(), out.begin());
    return out;
  }
  out = base::random_array<32>();
  // Handed out only once it is stored, or the next call would make a different secret.
  if (auto r = store->kv_set("view_secret", out); !r) return std::unexpected(r.error());
  return out;
}

CoreResult<std::vector<std::string>> Client::liked_comments() {
  auto v = store->kv_get("liked_comments");
  if (!v) return std::unexpected(v.error());
  std::vector<std::string> out;
  if (!*v) return out;
  auto j = nlohmann::json::parse(base::to_string(**v), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    // One element of another type drops the whole list, including what was already collected.
    if (!e.is_string()) return std::vector<std::string>{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Any length is stored, but comment_key gives back only a key of 32 bytes.
CoreResult<void> Client::set_comment_key(std::string_view chat_id, base::BytesView key) {
  return store->kv_set("ckey:" + std::string(chat_id), key);
}

// The keys keep their prefix in the result, so import_kv_entries can write the entries back
// unchanged.
CoreResult<std::vector<KvEntry>> Client::export_app_settings() {
  std::string pattern;
  for (char c : std::string_view("app:")) {
    // These three characters have a meaning in the LIKE pattern. The present prefix has none of
    // them, so the pattern comes out as "app:%".
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  std::vector<KvEntry> out;
  {
    SqlValue p[] = {std::string_view(pattern)};
    auto rows = store->connection().query_rows<KvEntry>(
        "SELECT key, value FROM kv WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key", p, read_kv_entry);
    if (!rows) return std::unexpected(rows.error());
    out = std::move(*rows);
  }
  // The avatar's key lies outside the prefix, so it is added by hand, after the sorted rows.
  auto avatar = store->kv_get("avatar");
  if (!avatar) return std::unexpected(avatar.error());
  if (*avatar) out.push_back({"avatar", std::move(**avatar)});
  return out;
}

// Stops at the first entry that fails; the ones before it have been passed to the store by then.
CoreResult<void> import_kv_entries(Client& client, const std::vector<KvEntry>& entries) {
  for (const auto& e : entries) {
    if (auto r = client.store->kv_set(e.key, e.value); !r) return r;
  }
  return {};
}

// Gives the avatar of the matching row, not the row itself. An unknown id is a success with no
// value.
CoreResult<std::optional<std::string>> Client::find_chat(std::string_view chat_id) {
  auto rows = store->list_chats();
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    if (row.chat_id == chat_id) return std::move(row.avatar);
  }
  return std::optional<std::string>();
}

CoreResult<StorageUsage> Client::storage_usage() {
  auto conn = store->connection();
  auto scalar = [&](std::string_view sql) -> CoreResult<uint64_t> {
    auto v = conn.query_row<int64_t>(sql, {}, col0_i64);
    if (!v) return std::unexpected(v.error());
    int64_t n = v->value_or(0);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
  };
  StorageUsage u;
  // SUM over no rows is NULL, hence the COALESCE. An attachment is counted as the data address it
  // is stored as, about a third longer than the picture because of base64.
  auto a = scalar("SELECT COALESCE(SUM(LENGTH(attachment)), 0) FROM messages WHERE deleted = 0 AND attachment IS NOT NULL");
  if (!a) return std::unexpected(a.error());
  auto f = scalar("SELECT COALESCE(SUM(LENGTH(file)), 0) FROM messages WHERE deleted = 0 AND file IS NOT NULL");
  if (!f) return std::unexpected(f.error());
  auto freelist = scalar("PRAGMA freelist_count");
  if (!freelist) return std::unexpected(freelist.error());
  auto page_size = scalar("PRAGMA page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto pages = scalar("PRAGMA page_count");
  if (!pages) return std::unexpected(pages.error());
  u.attachment_bytes = *a;
  u.file_bytes = *f;
  u.free_bytes = *freelist * *page_size;
  u.database_bytes = *pages * *page_size;
  return u;
}

CoreResult<std::optional<int64_t>> Client::saved_timer() {
  auto v = store->kv_get(kSavedTimerKey);
  if (!v) return std::unexpected(v.error());
  // Eighteen digits reach at most 999999999999999999, which an int64_t holds, so the loop below
  // cannot overflow.
  if (!*v || (*v)->empty() || (*v)->size() > 18) return std::optional<int64_t>();
  int64_t secs = 0;
  for (uint8_t b : **v) {
    // Any other character, a sign or a space included, makes the whole value count as no timer.
    if (b < '0' || b > '9') return std::optional<int64_t>();
    secs = secs * 10 + (b - '0');
  }
  return secs > 0 ? std::optional<int64_t>(secs) : std::nullopt;
}

CoreResult<std::optional<std::string>> Client::saved_pinned() {
  auto v = store->kv_get(kSavedPinnedKey);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::string>();
  std::string text = base::to_string(**v);
  if (utf8_error_at(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

namespace {

// Goes through apply_event with the account's own identity as sender, so the rules for other
// senders are skipped and the saved chat's timer is applied. The id has to be the one inside the
// event, for the caller finds the note by it.
CoreResult<std::string> save_note(Client& c, std::string id, ChatEvent event) {
  if (auto r = c.apply_event(kSavedChat, c.identity, event, unix_time_ms()); !r) return std::unexpected(r.error());
  return id;
}

}  // namespace

CoreResult<std::string> Client::saved_add_text(std::string text) {
  std::string id = new_random_id();
  return save_note(*this, id, ChatEvent::Text{id, std::move(text), {}, false, std::nullopt});
}

CoreResult<std::string> Client::saved_add_file(std::string name, std::string mime, uint64_t size,
                                               std::string data) {
  std::string id = new_random_id();
  return save_note(*this, id, ChatEvent::File{id, std::move(name), std::move(mime), size, std::move(data), 0, {}, std::nullopt});
}

// The type is fixed, so the data has to be a JPEG in base64 already: take_event puts it behind
// "data:image/jpeg;base64," as it is.
CoreResult<std::string> Client::saved_add_image(std::string data, uint32_t w, uint32_t h,
                                                std::string caption, std::string album) {
  std::string id = new_random_id();
  return save_note(*this, id,
                   ChatEvent::Image{id, std::move(data), "image/jpeg", w, h, std::move(caption), std::move(album), false,
                                    std::nullopt});
}

// A voice note is a File event with an empty name, told from a plain file by its duration and
// waveform.
CoreResult<std::string> Client::saved_add_voice(std::string mime, uint64_t size, std::string data,
                                                uint32_t dur_ms, std::vector<uint8_t> waveform) {
  std::string id = new_random_id();
  return save_note(*this, id,
                   ChatEvent::File{id, "", std::move(mime), size, std::move(data), dur_ms, std::move(waveform), std::nullopt});
}

}  // namespace mavo::core
