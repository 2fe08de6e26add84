/*
 * Brings the installed program up to date from a signed manifest. Both public coroutines fetch the
 * release JSON, then the manifest it names, check the signature, and accept a download only if its
 * size and SHA-256 match its entry. apply_portable_update collects the changed files in a staging
 * folder inside the install folder, writes a plan of moves and starts a detached copy of the
 * Updater with that plan; it does not replace installed files itself. screenshare_ensure puts one
 * missing file in place directly. Each run works on its own copy of the settings.
 */
#include "mavo/desktop/selfupdate.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

using Bytes = base::Bytes;

// `url` is taken by value so that it survives the suspension, while `http` is borrowed and must
// outlive the await; the public coroutines hold it through a shared_ptr.
boost::asio::awaitable<std::expected<Bytes, std::string>> fetch(const core::HttpClient& http, std::string url) {
  // latest.json is not signed: the addresses it names are checked before any connection.
  if (auto ok = check_update_url(url); !ok) co_return std::unexpected(ok.error());
  auto r = co_await http.send(core::http_get(std::move(url)));
  if (!r) co_return std::unexpected(r.error());
  co_return std::move(r->body);
}

std::string sys_error(int err) { return std::strerror(err); }

// Writes `data` to `path` (created or truncated) without following a link there.
std::expected<void, std::string> write_file(const fs::path& path, base::BytesView data, mode_t mode) {
  // `mode` applies only when the file is created; an existing file keeps its own. O_NOFOLLOW
  // guards just the last path component, so callers check the folders above with
  // passes_through_link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sys_error(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from `off` until everything is
  // stored.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error number is saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(sys_error(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return std::unexpected(sys_error(errno));
  return {};
}

// SHA-256 of a file in hex, read in 64 KiB pieces so that large files need not fit in memory. A
// file that is missing or cannot be read gives nothing, which scan_outdated_files counts as
// outdated.
std::optional<std::string> hash_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  EVP_MD_CTX* raw = EVP_MD_CTX_new();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(raw, EVP_MD_CTX_free);
  EVP_DigestInit_ex(raw, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(65536);
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // The interrupted case must be tested first, or a signal would count as a read failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    EVP_DigestUpdate(raw, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  Bytes out(32);
  unsigned len = 0;
  EVP_DigestFinal_ex(raw, out.data(), &len);
  return base::hex_encode(out);
}

// A destination inside the install folder reached through a link could land anywhere.
bool passes_through_link(const fs::path& root, const fs::path& relative) {
  // Only the parts below `root` are tested, not `root` itself. For "modules/x" it looks at
  // root/modules and then root/modules/x, using symlink_status because plain status would follow
  // the link and hide it.
  fs::path at = root;
  for (const auto& part : relative) {
    at /= part;
    std::error_code ec;
    auto st = fs::symlink_status(at, ec);
    if (ec || !fs::exists(st)) return false;  // nothing further exists yet
    if (fs::is_symlink(st)) return true;
  }
  return false;
}

// A private folder (0700, made exclusively under an unpredictable name) for the copy.
std::expected<fs::path, std::string> private_folder(const fs::path& temp) {
  // mkdtemp overwrites the X characters in place, so it needs a writable string, which afterwards
  // holds the real folder name.
  std::string tmpl = (temp / "mavo-updater-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(sys_error(errno));
  return fs::path(tmpl);
}

// Copies an executable into a file that must not exist yet: O_EXCL makes an existing `to` an
// error. The mode 0700 lets the owner, and nobody else, run the result.
std::expected<void, std::string> copy_file_private(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(sys_error(errno));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return std::unexpected(sys_error(e));
  }
  std::vector<uint8_t> buf(65536);
  std::optional<std::string> err;
  while (!err) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sys_error(errno);
    if (n <= 0) break;
    // Writes out the whole piece before the next read, since one write may take less than it was
    // given. A failure sets `err`, which also ends the outer loop.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = sys_error(errno);
        break;
      }
      off += w;
    }
  }
  ::close(in);
  // A failing close can be the first sign that data was not stored, so it counts as an error, but
  // it does not replace an earlier one.
  if (::close(out) != 0 && !err) err = sys_error(errno);
  if (err) return std::unexpected(*err);
  return {};
}

// Starts `program plan` in a session of its own and does not wait for it: the middle
// child exits at once, so nothing is left to reap. An exec failure comes back through
// a close-on-exec pipe.
std::expected<void, std::string> start_detached(const fs::path& program, const fs::path& plan) {
  int fds[2];
  // The pipe reports how exec went. A successful exec closes the write end and the parent reads
  // end of file; a failure sends the errno as one int.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sys_error(errno));
  // The strings and argv are built before the fork because a child forked from a program with
  // several threads may only make async-signal-safe calls, which rules out allocating memory.
  std::string prog = program.string(), arg = plan.string();
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(sys_error(e));
  }
  if (mid == 0) {
    ::close(fds[0]);
    ::setsid();
    // The second fork leaves the new process without its parent once the middle child exits, so
    // the system adopts and reaps it.
    pid_t child = ::fork();
    if (child == 0) {
      ::execv(argv[0], argv);
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
      ::_exit(127);
    }
    if (child < 0) {
      int e = errno;
      (void)!::write(fds[1], &e, sizeof e);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  // Reaps the middle child. Its exit status is not used, because failures arrive through the pipe.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  // The read ends once every write end is closed: the parent's just above, the middle child's when
  // it exits, the last child's at exec. Had the parent kept its own open, a successful start would
  // block here forever.
  ssize_t n;
  while ((n = ::read(fds[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  // A full int is the errno of a failed fork or exec; end of file gives n = 0 and means the
  // program is running.
  if (n == static_cast<ssize_t>(sizeof e)) return std::unexpected(sys_error(e));
  return {};
}

struct Fetched {
  std::string version;
  std::vector<ManifestEntry> entries;
};

// The release description, its manifest, the signature check and the manifest's lines.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_latest(const core::HttpClient& http,
                                                                                const std::string& endpoint) {
  auto body = co_await fetch(http, endpoint);
  if (!body) co_return std::unexpected("манифест недоступен: " + body.error());
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value to be
  // tested below.
  auto latest = nlohmann::json::parse(body->begin(), body->end(), nullptr, false);
  if (latest.is_discarded()) co_return std::unexpected("манифест повреждён: invalid JSON");
  co_return latest;
}

// Both fields of `published` must be set, since they are dereferenced without a test; the callers
// report a missing one first.
boost::asio::awaitable<std::expected<std::vector<ManifestEntry>, std::string>> fetch_manifest(
    const core::HttpClient& http, const UpdateSettings& s, const PublishedManifest& published,
    const std::string& version) {
  auto manifest = co_await fetch(http, *published.manifest);
  if (!manifest) co_return std::unexpected("не скачать манифест: " + manifest.error());
  // The signature is checked over the raw bytes before any of them is parsed. parse_manifest then
  // requires the signed version to equal the one from the unsigned release JSON.
  if (auto ok = verify_manifest_signature(*manifest, *published.signature, s.public_key); !ok)
    co_return std::unexpected(ok.error());
  co_return parse_manifest(*manifest, version);
}

}  // namespace

// Decides by the exact, lower-case scheme. Plain http is refused unless the build defines
// MAVO_LOOPBACK_HTTP_UPDATES, and then only this machine's own host names pass.
std::expected<void, std::string> check_update_url(std::string_view url) {
  const std::string refused = "адрес обновления не по https: " + std::string(url);
  if (url.starts_with("https://")) {
    // The prefix alone is 8 characters long, so an address with nothing after it is refused.
    if (url.size() == 8) return std::unexpected(refused);
    return {};
  }
#ifdef MAVO_LOOPBACK_HTTP_UPDATES
  if (url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Text before an "@" is user information and not the host, so "localhost" there would say
    // nothing about where the connection goes.
    if (authority.find('@') != std::string_view::npos) return std::unexpected(refused);
    std::string_view host = authority;
    if (host.starts_with("[")) {
      // An IPv6 host contains colons itself, so it is cut after the bracket: "[::1]:80" gives
      // "[::1]". Other hosts end at the first colon.
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    // The whole host must match, so a longer name that merely begins with "localhost" is refused.
    if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
  }
#endif
  return std::unexpected(refused);
}

// Settings missing from the plugin section, or of the wrong type, keep the defaults of
// UpdateSettings and raise no error here. Only an unknown program path makes this fail.
std::expected<UpdateSettings, std::string> current_update_settings(const nlohmann::json& plugin,
                                                                   std::string installed_version) {
  UpdateSettings s;
  if (plugin.is_object()) {
    auto eps = plugin.find("endpoints");
    // Only the first endpoint is used; the others are ignored.
    if (eps != plugin.end() && eps->is_array() && !eps->empty() && (*eps)[0].is_string())
      s.endpoint = (*eps)[0].get<std::string>();
    auto key = plugin.find("pubkey");
    if (key != plugin.end() && key->is_string()) s.public_key = key->get<std::string>();
  }
  s.installed_version = std::move(installed_version);
  auto exe = executable_path();
  if (!exe) return std::unexpected(sys_error(ENOENT));
  s.executable = *exe;
  s.pid = static_cast<uint32_t>(::getpid());
  std::error_code ec;
  s.temp_dir = fs::temp_directory_path(ec);
  if (ec) s.temp_dir = "/tmp";
  return s;
}

// Returns the entries whose installed file is missing, unreadable or different, in manifest order.
// It reads every listed file in full, and the entry paths must already have been checked.
std::vector<ManifestEntry> scan_outdated_files(const fs::path& install_dir, const std::vector<ManifestEntry>& entries) {
  std::vector<ManifestEntry> out;
  for (const auto& e : entries) {
    auto digest = hash_file(install_dir / manifest_relative_path(e.path));
    if (!digest || !same_digest(*digest, e.sha256)) out.push_back(e);
  }
  return out;
}

// Returns the first entry whose last path segment is the wanted name, in whatever folder it lies.
// Entries that fail the path check are passed over, since this caller does not reject the manifest
// for them.
std::optional<ManifestEntry> find_screenshare_entry(const std::vector<ManifestEntry>& entries) {
  for (const auto& e : entries) {
    if (!is_safe_manifest_path(e.path)) continue;
    auto slash = e.path.rfind('/');
    // Without a slash the whole path is the name; otherwise the name starts one character after
    // the last slash.
    std::string_view last = std::string_view(e.path).substr(slash == std::string::npos ? 0 : slash + 1);
    if (last == kScreenShareName) return e;
  }
  return std::nullopt;
}

// The arguments are held by value because the coroutine's frame must keep them alive across its
// suspensions. `progress` may be empty.
boost::asio::awaitable<CommandResult> apply_portable_update(UpdateSettings s, std::shared_ptr<core::HttpClient> http,
                                                            ProgressFn progress) {
  auto latest = co_await fetch_latest(*http, s.endpoint);
  if (!latest) co_return std::unexpected(latest.error());
  std::string version = published_version(*latest);
  // An equal or older published version stops here, before the manifest is fetched.
  if (compare_versions(parse_version(version), parse_version(s.installed_version)) != std::strong_ordering::greater)
    co_return std::unexpected("уже установлена актуальная версия (" + s.installed_version + ")");
  log_line_owned(Level::Info, "update", "applying portable update " + s.installed_version + " -> " + version);

  auto published = published_manifest(*latest);
  if (!published.manifest) co_return std::unexpected("портативное обновление не опубликовано");
  if (!published.signature) co_return std::unexpected("нет подписи манифеста");
  auto entries = co_await fetch_manifest(*http, s, published, version);
  if (!entries) co_return std::unexpected(entries.error());
  if (entries->empty()) co_return std::unexpected("пустой манифест обновления");
  for (const auto& e : *entries)
    if (!is_safe_manifest_path(e.path)) co_return std::unexpected("небезопасный путь в манифесте: " + e.path);

  if (s.executable.empty()) co_return std::unexpected(sys_error(ENOENT));
  // The root folder is its own parent, so the second test catches a path that has no real folder
  // above it.
  if (!s.executable.has_parent_path() || s.executable.parent_path() == s.executable)
    co_return std::unexpected("нет родительской папки");
  const fs::path install = s.executable.parent_path();
  for (const auto& e : *entries)
    if (passes_through_link(install, manifest_relative_path(e.path)))
      co_return std::unexpected("небезопасный путь в манифесте: " + e.path);

  // The lambda borrows locals by reference, which holds because the coroutine stays suspended here
  // until the scan is done.
  auto outdated = co_await core::run_blocking([&] { return scan_outdated_files(install, *entries); });
  if (outdated.empty()) co_return std::unexpected("файлы уже актуальны");

  const fs::path staging = install / kStagingFolder;
  std::error_code ec;
  // Leftovers of an earlier attempt must go: an old Updater still lying here would be picked up
  // below as if this run had fetched it.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  // `ec` now holds the result of create_directories, which resets it, so this is where an install
  // folder without write access shows up.
  if (ec || passes_through_link(install, fs::path(kStagingFolder)))
    co_return std::unexpected("папка установки только для чтения (" + install.string() +
                           ") — перенесите Mavo в обычную папку (например ~/Mavo), не в системную");

  uint64_t total = 0, done = 0;
  // Only outdated files count. For sizes 10 and 30 the progress calls are (0, 40), (10, 40) and
  // (40, 40).
  for (const auto& e : outdated) total += e.size;
  if (progress) progress(0, total);
  // The plan begins with a "pid" and an "exe" line; one "mv" line per staged file follows.
  std::string plan = "pid " + std::to_string(s.pid) + "\nexe " + s.executable.string() + "\n";
  // Looked up among all entries, not just the outdated ones, because an Updater that is already
  // current is still copied and run.
  std::optional<ManifestEntry> updater_entry;
  for (const auto& e : *entries)
    if (manifest_relative_path(e.path) == fs::path(kUpdaterName)) updater_entry = e;

  for (const auto& e : outdated) {
    // Files are fetched one after another, each held in memory until it is checked. A failure ends
    // the update with only the staging folder changed, and the next run clears that.
    auto body = co_await fetch(*http, e.url);
    if (!body) co_return std::unexpected("не скачать " + e.path + ": " + body.error());
    if (body->size() != e.size) co_return std::unexpected(e.path + ": неверный размер обновления");
    if (!same_digest(sha256_hex(*body), e.sha256))
      co_return std::unexpected(e.path + ": контрольная сумма не сошлась — отклонено");
    auto rel = manifest_relative_path(e.path);
    fs::path staged = staging / rel;
    fs::create_directories(staged.parent_path(), ec);
    if (ec) co_return std::unexpected(ec.message());
    if (auto w = write_file(staged, *body, 0700); !w)
      co_return std::unexpected("не записать " + e.path + ": " + w.error());
    // A tab separates source from destination and a newline ends the move. The manifest's part of
    // the path can hold neither, because parse_manifest splits its fields at whitespace.
    plan += "mv " + staged.string() + "\t" + (install / rel).string() + "\n";
    done += e.size;
    if (progress) progress(done, total);
  }
  // Written only after every outdated file has been checked and staged, so the plan never lists a
  // file that was refused.
  if (auto w = write_file(staging / kPlanFile, base::BytesView(reinterpret_cast<const uint8_t*>(plan.data()), plan.size()), 0600); !w)
    co_return std::unexpected("не записать план: " + w.error());

  // A newly staged Updater is preferred. If it was not outdated it is not in staging, and the
  // installed one serves instead.
  fs::path updater = staging / kUpdaterName;
  if (!fs::is_regular_file(updater, ec)) updater = install / kUpdaterName;
  if (!fs::is_regular_file(updater, ec))
    co_return std::unexpected("Updater отсутствует — скачайте свежий портатив один раз");

  auto folder = private_folder(s.temp_dir);
  if (!folder) co_return std::unexpected("не подготовить апдейтер: " + folder.error());
  // Process 4321 gets the file mavo-updater-4321 inside the new private folder.
  fs::path copy = *folder / ("mavo-updater-" + std::to_string(s.pid));
  if (auto c = copy_file_private(updater, copy); !c) co_return std::unexpected("не подготовить апдейтер: " + c.error());
  // What runs is the copy: when the manifest lists the Updater, the copy must be it.
  if (updater_entry) {
    // Hashing the copy and not its source also covers changes made while it was being copied.
    auto digest = hash_file(copy);
    if (!digest || !same_digest(*digest, updater_entry->sha256))
      co_return std::unexpected("не подготовить апдейтер: контрольная сумма не сошлась — отклонено");
  }
  // Success means only that the Updater has started; at this point the installed files are still
  // the old ones.
  if (auto r = start_detached(copy, staging / kPlanFile); !r) co_return std::unexpected("не запустить апдейтер: " + r.error());
  co_return nullptr;
}

// Fetches the screen capture program when it is absent. Unlike apply_portable_update it does not
// compare versions, so it installs whatever the published manifest lists.
boost::asio::awaitable<CommandResult> screenshare_ensure(UpdateSettings s, std::shared_ptr<core::HttpClient> http) {
  if (s.executable.empty()) co_return std::unexpected(sys_error(ENOENT));
  if (!s.executable.has_parent_path() || s.executable.parent_path() == s.executable)
    co_return std::unexpected("нет родительской папки");
  const fs::path install = s.executable.parent_path();
  const fs::path modules = install / "modules";
  std::error_code ec;
  // Presence in either folder is enough and ends the call without any network request.
  if (fs::exists(install / kScreenShareName, ec) || fs::exists(modules / kScreenShareName, ec)) co_return nullptr;

  auto latest = co_await fetch_latest(*http, s.endpoint);
  if (!latest) co_return std::unexpected(latest.error());
  std::string version = published_version(*latest);
  auto published = published_manifest(*latest);
  if (!published.manifest) co_return std::unexpected("обновление не опубликовано");
  if (!published.signature) co_return std::unexpected("нет подписи манифеста");
  auto entries = co_await fetch_manifest(*http, s, published, version);
  if (!entries) co_return std::unexpected(entries.error());
  auto entry = find_screenshare_entry(*entries);
  if (!entry) co_return std::unexpected("сайдкар захвата экрана отсутствует в манифесте");

  auto body = co_await fetch(*http, entry->url);
  if (!body) co_return std::unexpected("не скачать сайдкар: " + body.error());
  // The size is compared first because it costs nothing, while the digest has to read the whole
  // body.
  if (body->size() != entry->size) co_return std::unexpected("неверный размер сайдкара");
  if (!same_digest(sha256_hex(*body), entry->sha256))
    co_return std::unexpected("контрольная сумма сайдкара не сошлась — отклонено");

  // A new "modules" is the user's alone; an existing one must not be a link out.
  if (::mkdir(modules.c_str(), 0700) != 0 && errno != EEXIST) co_return std::unexpected(sys_error(errno));
  // Needed besides write_file's own O_NOFOLLOW, which looks at the last component only and would
  // not notice that "modules" is a link.
  if (passes_through_link(install, "modules")) co_return std::unexpected(sys_error(ELOOP));
  // The data goes to a ".part" file first and gets its real name only when complete. Were it
  // written under the final name, an interrupted write would leave a partial file that the
  // existence test above accepts on later calls.
  fs::path part = modules / (std::string(kScreenShareName) + ".part");
  if (auto w = write_file(part, *body, 0700); !w) co_return std::unexpected("не записать сайдкар: " + w.error());
  // Both names are in the same folder, so the rename replaces the target in one step.
  fs::rename(part, modules / kScreenShareName, ec);
  if (ec) co_return std::unexpected("не записать сайдкар: " + ec.message());
  co_return nullptr;
}

}  // namespace mavo::desktop
