// Local data: how the account's database is filled, the vacuum that gives free pages back
// to the disk, and saving a picture into the user's Pictures folder.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mavo/core/engine/client.h"
#include "mavo/desktop/commands/media/media.h"
#include "mavo/desktop/window_policy.h"

namespace mavo::desktop {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reports how the account's database is filled, shrinks it, and writes pictures to disk. The two
// database commands take the core lock, refuse when there is no account, and work from the same
// usage figures. Saving a picture needs a folder, found from the environment and the user-dirs
// file, then a file name built from the suggested name and an extension chosen from the bytes.
// Failures come back as refusals with a text.
CommandResult refuse(std::string text) { return std::unexpected(std::move(text)); }

// Stops at the largest value instead of wrapping round: the test compares with the room left, so
// the addition itself cannot overflow.
uint64_t saturating_sum(std::initializer_list<uint64_t> parts) {
  uint64_t total = 0;
  for (uint64_t p : parts) total = p > UINT64_MAX - total ? UINT64_MAX : total + p;
  return total;
}

json figures(const core::StorageUsage& u) {
  const uint64_t used = saturating_sum({u.attachment_bytes, u.file_bytes, u.free_bytes});
  // The remainder is clamped at zero because the subtraction is unsigned. With 40 media, 30 files
  // and 10 free in a database of 100, other is 20; in a database of 70 it is 0.
  const uint64_t other = u.database_bytes > used ? u.database_bytes - used : 0;
  return json{{"media", u.attachment_bytes},
              {"files", u.file_bytes},
              {"cache", u.free_bytes},
              {"other", other},
              {"total", u.database_bytes}};
}

// Spaces, dots and slashes fail every test here, so a name built from kept characters cannot hold
// a path separator.
bool kept_character(UChar32 c) {
  if (c == '-' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(c);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool reserved_name(const std::string& name) {
  std::string lower;
  for (int32_t i = 0, n = static_cast<int32_t>(name.size()); i < n;) {
    UChar32 c;
    U8_NEXT(name.data(), i, n, c);
    c = u_tolower(c);
    // Malformed UTF-8 gives a negative value and also ends the search here.
    if (c < 0 || c > 0x7f) return false;  // every reserved name is plain ASCII
    lower.push_back(static_cast<char>(c));
  }
  static const char* const kReserved[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                          "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                          "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  for (const char* r : kReserved) {
    if (lower == r) return true;
  }
  return false;
}

// The value of `key` in a user-dirs file: KEY="text", with "$HOME/" at its start expanded.
std::optional<std::string> user_dir_value(std::string_view text, std::string_view key, const std::string& home) {
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    // The three extra characters are the equals sign and two quotes. The key must open the line,
    // so commented or indented entries do not match, and a line that fails a check is passed over
    // for a later one.
    if (!line.starts_with(key) || line.size() < key.size() + 3 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // With home "/home/u", the text "$HOME/Pics" becomes "/home/u/Pics".
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    return value;
  }
  return std::nullopt;
}

}  // namespace

Task<CommandResult> storage_usage(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  auto u = guard->storage_usage();
  if (!u) co_return refuse(u.error().message());
  co_return figures(*u);
}

// Deletes no records: only free pages go. Both measurements and the vacuum run under one lock, and
// the answer is the number of bytes the database shrank by.
Task<CommandResult> clear_cache(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  auto before = guard->storage_usage();
  if (!before) co_return refuse(before.error().message());
  if (auto r = guard->store->connection().sql_execute("VACUUM"); !r) co_return refuse(r.error().message());
  auto after = guard->storage_usage();
  if (!after) co_return refuse(after.error().message());
  const uint64_t a = before->database_bytes, b = after->database_bytes;
  // A database that did not shrink answers 0, since the unsigned difference would otherwise wrap
  // to a huge number.
  co_return json(a > b ? a - b : 0);
}

std::optional<fs::path> pictures_folder(std::optional<std::string_view> user_dirs, const std::optional<fs::path>& home) {
  if (!home || home->empty()) return std::nullopt;
  std::optional<fs::path> xdg;
  if (user_dirs) {
    // Without a file or a matching entry, xdg stays empty and user_folder has only the home and
    // the name "Pictures" to work with.
    if (auto v = user_dir_value(*user_dirs, "XDG_PICTURES_DIR", home->string())) xdg = fs::path(*v);
  }
  return user_folder(xdg, *home, "Pictures");
}

std::optional<fs::path> user_pictures_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME counts; an unset, empty or relative one falls back to .config
  // under the home.
  fs::path file = (config && *config == '/' ? fs::path(config) : fs::path(home) / ".config") / "user-dirs.dirs";
  std::ifstream in(file);
  std::optional<std::string> text;
  if (in) text = std::string(std::istreambuf_iterator<char>(in), {});
  return pictures_folder(text ? std::optional<std::string_view>(*text) : std::nullopt, fs::path(home));
}

// The last dot and what follows are cut before filtering: "my trip.2024.jpg" becomes "mytrip2024",
// and ".jpg" leaves nothing and becomes "image".
std::string gallery_base_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string kept;
  for (int32_t i = 0, n = static_cast<int32_t>(stem.size()); i < n;) {
    // U8_NEXT moves i past the whole character, so the start is kept to copy all its bytes.
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(stem.data(), i, n, c);
    if (c >= 0 && kept_character(c)) kept.append(stem.substr(start, i - start));
  }
  // Tested after filtering, because dropping characters can produce a reserved name: "c.o.n.png"
  // is reduced to "con".
  if (kept.empty() || reserved_name(kept)) return "image";
  return kept;
}

// Goes by the leading bytes and ignores the suggested name; anything unrecognised is called jpg.
std::string gallery_extension(const std::vector<uint8_t>& b) {
  auto starts = [&](std::initializer_list<uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  if (b.size() < 3 || starts({0xFF, 0xD8, 0xFF})) return "jpg";
  if (b.size() >= 8 && starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "png";
  if (b.size() == 3) return "jpg";
  if (starts({'G', 'I', 'F', '8'})) return "gif";
  // Bytes 4 to 7 hold the RIFF length and are skipped; the size test keeps the second comparison
  // inside the buffer.
  if (b.size() >= 12 && starts({'R', 'I', 'F', 'F'}) && std::equal(b.begin() + 8, b.begin() + 12, "WEBP")) {
    return "webp";
  }
  return "jpg";
}

CommandResult save_to_gallery(const std::optional<fs::path>& pictures, const std::vector<uint8_t>& bytes,
                              std::string_view name) {
  if (!pictures) return refuse("unknown path");
  const fs::path folder = *pictures / "Mavo";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return refuse(ec.message());
  // A file already there is never overwritten: the next free "name (N).ext" is taken.
  auto at = reserve_unique_file(folder, gallery_base_name(name) + "." + gallery_extension(bytes));
  if (!at) return refuse(at.error());
  std::ofstream out(*at, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the last buffered bytes, so a write that fails only then still shows in the
  // test below.
  out.close();
  if (!out) {
    // Removes the reserved file, so a failed save does not leave a partial picture. The error code
    // form keeps a failed removal from throwing.
    fs::remove(*at, ec);
    return refuse("could not write " + at->string());
  }
  return json(at->string());
}

}  // namespace mavo::desktop
