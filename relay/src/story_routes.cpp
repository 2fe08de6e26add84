// Story objects: sealed media that the poster's account key signs onto the relay, kept
// for a day and served to anyone who knows the poster and the story id (the key travels
// only inside the chats). Each object is a file of its own, written whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/relay/services.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Live stories one poster may keep at once.
constexpr size_t kMaxLiveStories = 64;

bool lower_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void put_be64(base::Bytes& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool write_all(int fd, base::BytesView b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::write(fd, b.data() + done, b.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Where an upload is written before it is linked into place.
constexpr std::string_view kUploadPrefix = ".up-";

// Uploads a crash cut short are never linked and never read: they go at the start. Only
// the files themselves (a link is removed, never followed).
void sweep_uploads(const fs::path& root) {
  std::error_code ec;
  for (const auto& poster : fs::directory_iterator(root, ec)) {
    std::error_code kind;
    if (!poster.is_directory(kind) || poster.is_symlink(kind)) continue;
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(poster.path(), inner)) {
      if (!entry.path().filename().string().starts_with(kUploadPrefix)) continue;
      std::error_code gone;
      if (entry.is_symlink(gone) || entry.is_regular_file(gone)) fs::remove(entry.path(), gone);
    }
  }
}

class StoryShelf {
 public:
  StoryShelf(fs::path root, ServiceBook& book, const base::Clock& clock)
      : root_(std::move(root)), clock_(clock), check_(book, clock) {
    sweep_uploads(root_);
  }

  HttpReply put(RouteCall& call) {
    auto where = place(call);
    if (!where) return service_text(http::status::bad_request, "bad story address\n");
    const auto& body = call.request.body();
    if (body.empty() || body.size() > wire::kMaxStoryObjectBytes) {
      return service_text(http::status::payload_too_large, "story too large\n");
    }
    const std::string hash = wire::story_body_hash(body);
    if (!check_.service_signed(call.request, call.params[0], wire::kStoryPutLabel,
                               {call.params[0], call.params[1], hash})) {
      return service_text(http::status::unauthorized, "bad or missing signature\n");
    }
    std::error_code ec;
    fs::create_directories(where->parent_path(), ec);
    if (ec) return service_text(http::status::internal_server_error, "storage failed\n");
    if (live_count(where->parent_path()) >= kMaxLiveStories) {
      return service_text(http::status::too_many_requests, "too many stories\n");
    }
    // Written beside its place and linked in: a crash leaves no half object, and an
    // existing story is never replaced.
    const fs::path temp = where->parent_path() / (std::string(kUploadPrefix) + base::hex_encode(base::random_bytes(8)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return service_text(http::status::internal_server_error, "storage failed\n");
    base::Bytes head;
    put_be64(head, static_cast<uint64_t>(clock_.now_ms()));
    const bool written = write_all(fd, head) && write_all(fd, body) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
      ::unlink(temp.c_str());
      return service_text(http::status::insufficient_storage, "storage failed\n");
    }
    const int linked = ::link(temp.c_str(), where->c_str());
    const int err = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
      return err == EEXIST ? service_text(http::status::conflict, "story exists\n")
                           : service_text(http::status::internal_server_error, "storage failed\n");
    }
    sync_folder(where->parent_path());
    return service_text(http::status::ok, "");
  }

  HttpReply get(RouteCall& call) {
    auto where = place(call);
    if (!where) return service_text(http::status::not_found, "no such story\n");
    int fd = ::open(where->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return service_text(http::status::not_found, "no such story\n");
    struct stat st {};
    base::Bytes data;
    if (::fstat(fd, &st) == 0 && st.st_size >= 8) {
      data.resize(static_cast<size_t>(st.st_size));
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      data.resize(done);
    }
    ::close(fd);
    if (data.size() < 8) return service_text(http::status::internal_server_error, "storage failed\n");
    if (expired(data)) {
      std::error_code ec;
      fs::remove(*where, ec);
      return service_text(http::status::not_found, "story expired\n");
    }
    data.erase(data.begin(), data.begin() + 8);
    return HttpReply{http::status::ok, std::move(data), {}, {{"content-type", "application/octet-stream"}}};
  }

 private:
  // The poster as its key and the story id as 32 hex digits, or nothing.
  std::optional<fs::path> place(const RouteCall& call) const {
    if (call.params.size() != 2) return std::nullopt;
    const std::string poster = account_key(call.params[0]);
    if (!lower_hex(poster, 64) || !lower_hex(call.params[1], 32)) return std::nullopt;
    return root_ / poster / call.params[1];
  }

  bool expired(base::BytesView data) const {
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i) at = (at << 8) | data[i];
    return clock_.now_ms() - static_cast<int64_t>(at) >= wire::kStoryLifetimeMs;
  }

  // Stories of one poster still alive; the expired ones are removed on the way.
  size_t live_count(const fs::path& dir) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      uint8_t head[8];
      const bool read = ::read(fd, head, 8) == 8;
      ::close(fd);
      if (read && expired(base::BytesView(head, 8))) {
        fs::remove(entry.path(), ec);
        continue;
      }
      ++n;
    }
    return n;
  }

  fs::path root_;
  const base::Clock& clock_;
  ServiceChecker check_;
};

}  // namespace

void add_story_routes(Router& router, ServiceBook& book, const base::Clock& clock, const fs::path& data_dir) {
  auto shelf = std::make_shared<StoryShelf>(data_dir / "stories", book, clock);
  router.add(http::verb::put, "/v1/stories/{}/{}", [shelf](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
    co_return shelf->put(call);
  });
  router.add(http::verb::get, "/v1/stories/{}/{}", [shelf](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
    co_return shelf->get(call);
  });
}

}  // namespace mavo::relay
