/*
 * Keeps the list of account slots in accounts.json inside the data folder. A change runs under a
 * file lock: leftovers are cleared, the file is loaded, a callback edits the registry, and the
 * result replaces the file by rename. Plain loads take no lock, because the rename swaps whole
 * files. A file that does not parse stops a change before anything is written.
 */
#include "mavo/desktop/account/account_slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace mavo::desktop {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Absent and null both mean no value. Another type throws, so the whole file counts as damaged
// instead of the field being quietly lost.
std::optional<std::string> optional_text(const json& slot, const char* name) {
  auto it = slot.find(name);
  if (it == slot.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw json::type_error::create(302, std::string(name) + " is not a string", nullptr);
  return it->get<std::string>();
}

// Throws json exceptions, which load_account_registry turns into an error. A document without
// "slots" is an empty registry. Unknown fields are dropped here and so vanish at the next save.
Registry parse_registry(const std::string& text) {
  const json doc = json::parse(text);
  Registry r;
  if (!doc.is_object()) throw json::type_error::create(302, "not an object", nullptr);
  auto slots = doc.find("slots");
  if (slots == doc.end()) return r;
  // get_ref throws unless "slots" is an array; a bare loop would also walk the values of an
  // object.
  for (const json& s : slots->get_ref<const json::array_t&>()) {
    AccountSlot slot;
    slot.id = s.at("id").get<std::string>();
    slot.mavo_id = optional_text(s, "mavo_id");
    slot.display_name = optional_text(s, "display_name").value_or("");
    slot.avatar = optional_text(s, "avatar");
    r.slots.push_back(std::move(slot));
  }
  return r;
}

// Reads errno, so callers must build the message before close or unlink, which can overwrite it.
std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A crash at any point leaves either the old file or the new one, never a torn one. The
// temporary name is unique, so two writers never share one half-written file.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view text) {
  // The temporary sits beside the target because rename cannot cross file systems. mkostemp
  // replaces the six X characters in place, so `name` holds the real file name afterwards.
  std::string name = fs::path(path).concat(".XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(sys_error(name));
  const fs::path temp = name;
  size_t done = 0;
  // write may take only part of the text: if 4096 of 6000 bytes go through, the next call
  // continues at 4096. An interrupted call is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = sys_error(temp.string());
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(e);
    }
    done += static_cast<size_t>(n);
  }
  // The contents must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    auto e = sys_error(temp.string());
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto e = sys_error(path.string());
    ::unlink(temp.c_str());
    return std::unexpected(e);
  }
  // The rename itself lasts only once the folder is synced.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Held while a registry is read, changed and written back: another program (a headless
// instance beside a windowed one) may be doing the same. Released when the value dies.
class RegistryLock {
 public:
  // The lock lives in its own file because each save replaces accounts.json: a lock on the old
  // file would not hold back a writer that opened the new one. The call blocks until the holder
  // lets go. As each call opens the file anew, it also excludes other threads of this process.
  static std::expected<RegistryLock, std::string> take(const fs::path& registry) {
    const fs::path lock_path = fs::path(registry).concat(".lock");
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(sys_error(lock_path.string()));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      auto e = sys_error(lock_path.string());
      ::close(fd);
      return std::unexpected(e);
    }
    return RegistryLock(fd);
  }
  // The source is left with -1, so its destructor does not close the descriptor and drop the lock
  // early.
  RegistryLock(RegistryLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RegistryLock& operator=(RegistryLock&&) = delete;
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit RegistryLock(int fd) : fd_(fd) {}
  int fd_;
};

// Under the lock no other writer is half way, so every temporary beside the file is left
// from a writer that died (the old fixed name included).
void remove_stale_temporaries(const fs::path& registry) {
  const std::string prefix = registry.filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(registry.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string rest = name.substr(prefix.size());
    // For accounts.json this matches "accounts.json.tmp" and six-character endings such as
    // "accounts.json.a1B2c3"; "lock" has four characters.
    if (rest == "tmp" || rest.size() == 6) fs::remove(e.path(), ec);  // not ".lock"
  }
}

}  // namespace

json slot_json(const AccountSlot& slot) {
  json j = json::object();
  j["id"] = slot.id;
  j["mavo_id"] = slot.mavo_id ? json(*slot.mavo_id) : json(nullptr);
  j["display_name"] = slot.display_name;
  j["avatar"] = slot.avatar ? json(*slot.avatar) : json(nullptr);
  return j;
}

// Not a pure lookup: data_dir creates the folder when it is absent.
std::expected<fs::path, std::string> registry_path(const DataFolders& folders) {
  auto dir = data_dir(folders);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "accounts.json";
}

std::expected<Registry, std::string> load_account_registry(const DataFolders& folders) {
  auto path = registry_path(folders);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // Only a certain absence counts as an empty registry. If the check itself fails, opening the
  // file below decides, so an unreadable registry is not taken for an empty one.
  if (!fs::exists(*path, ec) && !ec) return Registry{};
  std::ifstream f(*path, std::ios::binary);
  if (!f) return std::unexpected(sys_error(path->string()));
  std::stringstream text;
  text << f.rdbuf();
  if (f.bad()) return std::unexpected(sys_error(path->string()));
  try {
    return parse_registry(text.str());
  } catch (const json::exception& e) {
    return std::unexpected("accounts.json is damaged and was left as it is: " + std::string(e.what()));
  }
}

// Takes no lock itself; saving a registry loaded earlier can overwrite another writer's change,
// which change_account_registry prevents.
std::expected<void, std::string> save_account_registry(const DataFolders& folders, const Registry& registry) {
  auto path = registry_path(folders);
  if (!path) return std::unexpected(path.error());
  json slots = json::array();
  for (const auto& s : registry.slots) slots.push_back(slot_json(s));
  json doc = json::object();
  doc["slots"] = std::move(slots);
  return write_atomically(*path, doc.dump(2));
}

// The callback answers true to save, false to leave the file untouched, or an error to abandon the
// change. It must not start another registry change, which would wait for the lock this call
// holds. The lock lasts until after the save.
std::expected<void, std::string> change_account_registry(
    const DataFolders& folders, const std::function<std::expected<bool, std::string>(Registry&)>& change) {
  auto path = registry_path(folders);
  if (!path) return std::unexpected(path.error());
  auto lock = RegistryLock::take(*path);
  if (!lock) return std::unexpected(lock.error());
  remove_stale_temporaries(*path);
  auto registry = load_account_registry(folders);
  if (!registry) return std::unexpected(registry.error());
  auto changed = change(*registry);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return {};
  return save_account_registry(folders, *registry);
}

// Best effort: the result is discarded, so a caller cannot tell whether the slot was stored.
void update_account_slot(const DataFolders& folders, std::string_view id, std::string_view mavo_id,
                         std::string_view display_name, std::optional<std::string_view> avatar) {
  (void)change_account_registry(folders, [&](Registry& registry) -> std::expected<bool, std::string> {
    record_account_slot(registry, id, mavo_id, display_name, avatar);
    return true;
  });
}

// Edits only the registry in memory, so it can run inside a change callback. A slot with the same
// id is replaced whole: passing no avatar clears the earlier one.
void record_account_slot(Registry& registry, std::string_view id, std::string_view mavo_id,
                         std::string_view display_name, std::optional<std::string_view> avatar) {
  AccountSlot slot{std::string(id), std::string(mavo_id), std::string(display_name),
                   avatar ? std::optional<std::string>(*avatar) : std::nullopt};
  auto it = std::find_if(registry.slots.begin(), registry.slots.end(),
                         [&](const AccountSlot& s) { return s.id == id; });
  if (it != registry.slots.end()) {
    *it = std::move(slot);
  } else {
    registry.slots.push_back(std::move(slot));
  }
}

// An unknown id is no error; the file is still rewritten.
std::expected<void, std::string> remove_account_slot(const DataFolders& folders, std::string_view id) {
  return change_account_registry(folders, [&](Registry& registry) -> std::expected<bool, std::string> {
    std::erase_if(registry.slots, [&](const AccountSlot& s) { return s.id == id; });
    return true;
  });
}

}  // namespace mavo::desktop
