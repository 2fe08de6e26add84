#pragma once
// The directory and social services: usernames, profiles, user search, blocks, privacy,
// the contact list the privacy rules use, and presence; what is kept of them, and their
// routes. Every write for an account is signed by the account key, each signature good once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "mavo/relay/error.h"
#include "mavo/relay/routes.h"

struct sqlite3;

namespace mavo::relay {

inline constexpr size_t kMaxDisplayBytes = 256;
inline constexpr size_t kMaxAvatarBytes = 512 * 1024;
inline constexpr size_t kMaxEmojiStatusBytes = 64;
inline constexpr size_t kMaxBlocksPerAccount = 10'000;
inline constexpr size_t kMaxContactsPerAccount = 10'000;
// A watch covers what one chat needs.
inline constexpr size_t kMaxWatchedAccounts = 1'000;
inline constexpr size_t kMaxSearchHits = 50;
inline constexpr size_t kMaxIdBytes = 256;

// The two privacy values: who sees the last-seen time and the profile photo.
enum Audience : uint8_t { kEveryone = 0, kContacts = 1, kNobody = 2 };

struct ProfileRecord {
  std::string display, avatar, kind = "user", emoji_status;
};
struct UserHitRecord {
  std::string mavo_id, username, display, kind;
};

// An account's two spellings ("MAVO-…" and lowercase hex) name one key: things are filed
// under its hex. Text that names no key stays as it is.
std::string account_key(std::string_view id);

// Kept in a SQLite file of its own. Owners are given as keys (`account_key`).
class ServiceBook {
 public:
  static std::expected<std::unique_ptr<ServiceBook>, RelayError> open(const std::filesystem::path& file);
  ~ServiceBook();
  ServiceBook(const ServiceBook&) = delete;
  ServiceBook& operator=(const ServiceBook&) = delete;

  // Whether the account was deleted, asked of the account book (by the canonical id);
  // none is without a check.
  void set_deleted_check(std::function<bool(std::string_view)> check) { deleted_ = std::move(check); }
  bool account_deleted(std::string_view id) const;
  // Drops the account's name, profile, privacy, contact and block lists and last-seen
  // time (the account given as its key).
  bool drop_account(std::string_view key);

  enum class Claim { Granted, Taken, Failed };
  // One name per account: a new claim gives up the old name.
  Claim claim_username(std::string_view name, std::string_view id);
  std::optional<std::string> username_owner(std::string_view name);
  std::string username_of(std::string_view id);

  bool put_profile(std::string_view id, const ProfileRecord& p);
  std::optional<ProfileRecord> profile(std::string_view id);
  std::vector<UserHitRecord> search(std::string_view q, std::string_view kind);

  enum class Put { Stored, Full, Failed };
  Put block(std::string_view owner, std::string_view id);
  bool unblock(std::string_view owner, std::string_view id);
  std::vector<std::string> blocks(std::string_view owner);
  bool is_blocked(std::string_view owner, std::string_view id);

  bool set_privacy(std::string_view id, uint8_t last_seen, uint8_t photo);
  // Last seen, photo; everyone for an account that set nothing.
  std::pair<uint8_t, uint8_t> privacy(std::string_view id);
  bool set_contacts(std::string_view id, const std::vector<std::string>& contacts);
  bool has_contact(std::string_view owner, std::string_view id);

  // What the presence of `peers` shows `observer` turns on, all given as keys: who of them
  // keeps the last-seen time from whom, which of them blocked the observer and which count
  // it among their contacts. One read each, however many peers.
  struct PresenceFacts {
    std::unordered_map<std::string, uint8_t> last_seen_audience;  // absent: everyone
    std::unordered_set<std::string> blocked_observer, have_observer;
  };
  PresenceFacts presence_facts(const std::vector<std::string>& peers, std::string_view observer);
  // The last-seen times of accounts whose beat left memory, kept for accounts in the
  // directory (with a name or a profile) only: a key that is neither leaves nothing.
  void keep_last_seen(const std::vector<std::pair<std::string, int64_t>>& seen);
  std::unordered_map<std::string, int64_t> last_seen(const std::vector<std::string>& keys);

  // Bots: the token is kept only as its hash.
  struct Bot {
    std::string bot_id, owner, username, display, commands, settings, url, description, avatar;
    uint64_t mau = 0;
  };
  enum class Created { Made, Taken, Failed };
  Created create_bot(const Bot& bot, std::string_view token_hash);
  std::vector<Bot> bots_of(std::string_view owner);
  std::optional<Bot> bot(std::string_view bot_id);
  std::optional<std::string> bot_by_token(std::string_view token_hash);
  // Sets one of "commands", "settings", "url", "description", "avatar" (or two, for the update).
  bool set_bot_fields(std::string_view bot_id, std::initializer_list<std::pair<std::string_view, std::string_view>> f);
  bool set_bot_token(std::string_view bot_id, std::string_view token_hash);
  bool delete_bot(std::string_view bot_id);

  // `filed_at` is the relay's own time, by which a reporter's reports are counted.
  bool add_report(std::string_view kind, std::string_view target, std::string_view reporter, std::string_view reason,
                  int64_t ts, int64_t filed_at);
  std::optional<size_t> reports_since(std::string_view reporter, int64_t since);

  // The account whose signature a group's public name and profile take: the first to
  // sign for the chat, until it hands the group on.
  std::optional<std::string> group_signer(std::string_view chat_id);
  bool set_group_signer(std::string_view chat_id, std::string_view owner);

  // The first commit digest filed under an epoch's name holds it for `kEpochHoldMs`
  // (long enough for its maker to hand it to every member); another is Taken meanwhile.
  static constexpr int64_t kEpochHoldMs = int64_t{120} * 1000;
  // What a claim or its release names, however it arrived: 64 lower-case hex characters each.
  static bool epoch_claim_readable(std::string_view name, std::string_view digest);
  Claim claim_epoch(std::string_view name, std::string_view digest, int64_t now);
  // Gives the epoch up, if that commit holds it (its maker took the commit back).
  bool release_epoch(std::string_view name, std::string_view digest);

  // Files an accepted signature until `stale_after`; false when it was filed already.
  bool first_use(std::string_view sig, int64_t stale_after, int64_t now);
  // Whether the signature was filed and is not stale yet; files nothing.
  bool used(std::string_view sig, int64_t now);
  // Whether the account has a name or a profile here.
  bool in_directory(std::string_view id);

 private:
  explicit ServiceBook(sqlite3* db) : db_(db) {}
  bool exec(std::string_view sql, std::initializer_list<std::string_view> params);
  std::vector<std::vector<std::string>> rows(std::string_view sql, std::initializer_list<std::string_view> params);
  sqlite3* db_;
  unsigned since_sweep_ = 0;
  unsigned epochs_since_sweep_ = 0;
  std::function<bool(std::string_view)> deleted_;
};

// The bot routes are added with the others.
void add_service_routes(Router& router, ServiceBook& book, const base::Clock& clock);
void add_bot_routes(Router& router, ServiceBook& book, const base::Clock& clock);
void add_report_routes(Router& router, ServiceBook& book, const base::Clock& clock);
void add_group_routes(Router& router, ServiceBook& book, const base::Clock& clock);
// Media tokens for calls, naming the media server at `media_url`.
inline constexpr std::string_view kStandInMediaUrl = "ws://127.0.0.1:7880";
void add_call_routes(Router& router, ServiceBook& book, const base::Clock& clock,
                     std::string media_url = std::string(kStandInMediaUrl));
// Story objects, kept as files under `data_dir`/stories.
void add_story_routes(Router& router, ServiceBook& book, const base::Clock& clock,
                      const std::filesystem::path& data_dir);

}  // namespace mavo::relay
