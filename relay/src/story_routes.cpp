// Story objects: sealed media that the poster's account key signs onto the relay, kept
// for a day and served to anyone who knows the poster and the story id (the key travels
// only inside the chats). Each object is a file of its own, written whole or not at all;
// bodies stream to their file and back out of it, never held in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/crypto/blake3.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"
#include "mavo/relay/services.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

// Live stories one poster may keep at once, and their bytes together.
constexpr size_t kMaxLiveStories = 64;
constexpr uint64_t kMaxStoryBytesPerPoster = uint64_t{256} << 20;
// What all uploads under way may write at once: a body is on disk before its signature
// can be checked.
constexpr uint64_t kMaxUploadingBytes = uint64_t{1} << 30;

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

class StoryShelf;

// One upload under way: its body goes to a file beside its place as it arrives, hashed on
// the way; only a body its signature covers is linked in.
class StoryUpload final : public UploadSink {
 public:
  struct Plan {
    fs::path where, temp;
    std::string poster_id, poster_key, story;
    HeadSignature sig;
    uint64_t length = 0;
  };
  StoryUpload(std::shared_ptr<StoryShelf> shelf, Plan plan, int fd);
  ~StoryUpload() override;
  bool write(base::BytesView piece) override;
  HttpReply finish() override;
  HttpReply failed() override { return service_text(http::status::insufficient_storage, "storage failed\n"); }

 private:
  std::shared_ptr<StoryShelf> shelf_;
  Plan plan_;
  int fd_;
  uint64_t received_ = 0;
  crypto::Blake3 hash_;
};

class StoryShelf : public std::enable_shared_from_this<StoryShelf> {
 public:
  StoryShelf(fs::path root, ServiceBook& book, const base::Clock& clock)
      : root_(std::move(root)), book_(book), clock_(clock), check_(book, clock) {
    sweep_uploads(root_);
  }

  // Everything that can be told from the head is told before a byte of the body is read.
  UploadStart start_put(RelayService& service, const UploadCall& call) {
    auto where = place(call.params);
    if (!where) return service_text(http::status::bad_request, "bad story address\n");
    if (!call.length) return service_text(http::status::length_required, "length required\n");
    const uint64_t length = *call.length;
    if (length == 0 || length > wire::kMaxStoryObjectBytes) {
      return service_text(http::status::payload_too_large, "story too large\n");
    }
    const std::string& poster_id = call.params[0];
    auto sig = check_.fresh_signature(call.head, poster_id);
    if (!sig || signing_.contains(sig->sig_b64)) {
      return service_text(http::status::unauthorized, "bad or missing signature\n");
    }
    if (!known(service, poster_id)) return service_text(http::status::forbidden, "unknown poster\n");
    const std::string key = where->parent_path().filename().string();
    std::error_code ec;
    fs::create_directories(where->parent_path(), ec);
    if (ec) return service_text(http::status::internal_server_error, "storage failed\n");
    // Counted first, which removes the expired ones.
    Use kept = usage(where->parent_path());
    if (fs::exists(fs::symlink_status(*where, ec))) return service_text(http::status::conflict, "story exists\n");
    if (auto it = uploading_.find(key); it != uploading_.end()) {
      kept.count += it->second.count;
      kept.bytes += it->second.bytes;
    }
    if (auto full = over_bounds(kept, length)) return std::move(*full);
    if (all_uploading_ + length > kMaxUploadingBytes) {
      return service_text(http::status::too_many_requests, "too many uploads\n");
    }
    const fs::path temp = where->parent_path() / (std::string(kUploadPrefix) + base::hex_encode(base::random_bytes(8)));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return service_text(http::status::internal_server_error, "storage failed\n");
    // The upload time goes in front once the body is in.
    if (!write_all(fd, base::Bytes(8, 0))) {
      ::close(fd);
      ::unlink(temp.c_str());
      return service_text(http::status::insufficient_storage, "storage failed\n");
    }
    StoryUpload::Plan plan{*where, temp, poster_id, key, call.params[1], std::move(*sig), length};
    hold(plan, +1);
    return std::make_unique<StoryUpload>(shared_from_this(), std::move(plan), fd);
  }

  // The body is in and in the file: its signature, the bounds once more, then its place.
  HttpReply land(const StoryUpload::Plan& plan, int fd, const std::string& hash) {
    if (!check_.signs(plan.sig, plan.poster_id, wire::kStoryPutLabel, {plan.poster_id, plan.story, hash})) {
      return service_text(http::status::unauthorized, "bad or missing signature\n");
    }
    // Others of the poster's uploads may have landed meanwhile.
    if (auto full = over_bounds(usage(plan.where.parent_path()), plan.length)) return std::move(*full);
    base::Bytes head;
    put_be64(head, static_cast<uint64_t>(clock_.now_ms()));
    if (::pwrite(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()) || ::fsync(fd) != 0) {
      return service_text(http::status::insufficient_storage, "storage failed\n");
    }
    // Linked, never renamed: an existing story is never replaced.
    if (::link(plan.temp.c_str(), plan.where.c_str()) != 0) {
      return errno == EEXIST ? service_text(http::status::conflict, "story exists\n")
                             : service_text(http::status::internal_server_error, "storage failed\n");
    }
    sync_folder(plan.where.parent_path());
    return service_text(http::status::ok, "");
  }

  void hold(const StoryUpload::Plan& plan, int sign) {
    auto& u = uploading_[plan.poster_key];
    if (sign > 0) {
      ++u.count;
      u.bytes += plan.length;
      all_uploading_ += plan.length;
      signing_.insert(plan.sig.sig_b64);
      return;
    }
    --u.count;
    u.bytes -= plan.length;
    all_uploading_ -= plan.length;
    signing_.erase(plan.sig.sig_b64);
    if (u.count == 0) uploading_.erase(plan.poster_key);
  }

  // Sent from the file, never read into memory.
  HttpReply get(RouteCall& call) {
    auto where = place(call.params);
    if (!where) return service_text(http::status::not_found, "no such story\n");
    int fd = ::open(where->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return service_text(http::status::not_found, "no such story\n");
    ReplyFile file(fd, 8, 0);
    struct stat st {};
    uint8_t head[8];
    if (::fstat(fd, &st) != 0 || st.st_size < 8 || ::pread(fd, head, 8, 0) != 8) {
      return service_text(http::status::internal_server_error, "storage failed\n");
    }
    if (expired(base::BytesView(head, 8))) {
      std::error_code ec;
      fs::remove(*where, ec);
      return service_text(http::status::not_found, "story expired\n");
    }
    HttpReply reply{http::status::ok, {}, {}, {{"content-type", "application/octet-stream"}}};
    reply.file = ReplyFile(file.release(), 8, static_cast<uint64_t>(st.st_size) - 8);
    return reply;
  }

 private:
  struct Use {
    size_t count = 0;
    uint64_t bytes = 0;
  };

  // The poster as its key and the story id as 32 hex digits, or nothing.
  std::optional<fs::path> place(const std::vector<std::string>& params) const {
    if (params.size() != 2) return std::nullopt;
    const std::string poster = account_key(params[0]);
    if (!lower_hex(poster, 64) || !lower_hex(params[1], 32)) return std::nullopt;
    return root_ / poster / params[1];
  }

  // An account the relay has seen: one whose devices keep key packages here, or one with a
  // name or a profile. A key made a moment ago is none of these.
  bool known(RelayService& service, std::string_view poster) {
    auto devices = service.key_package_devices(poster);
    return (devices && !devices->empty()) || book_.in_directory(poster);
  }

  std::optional<HttpReply> over_bounds(const Use& kept, uint64_t more) const {
    if (kept.count >= kMaxLiveStories) return service_text(http::status::too_many_requests, "too many stories\n");
    if (kept.bytes + more > kMaxStoryBytesPerPoster) {
      return service_text(http::status::too_many_requests, "too much story data\n");
    }
    return std::nullopt;
  }

  bool expired(base::BytesView data) const {
    uint64_t at = 0;
    for (int i = 0; i < 8; ++i) at = (at << 8) | data[i];
    return clock_.now_ms() - static_cast<int64_t>(at) >= wire::kStoryLifetimeMs;
  }

  // Stories of one poster still alive and their bytes; the expired ones are removed on the way.
  Use usage(const fs::path& dir) const {
    Use use;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".")) continue;
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      uint8_t head[8];
      struct stat st {};
      const bool read = ::read(fd, head, 8) == 8 && ::fstat(fd, &st) == 0;
      ::close(fd);
      if (read && expired(base::BytesView(head, 8))) {
        fs::remove(entry.path(), ec);
        continue;
      }
      ++use.count;
      if (read) use.bytes += static_cast<uint64_t>(st.st_size) - 8;
    }
    return use;
  }

  fs::path root_;
  ServiceBook& book_;
  const base::Clock& clock_;
  ServiceChecker check_;
  // Uploads under way, by poster key and in all; and the signatures they carry, each
  // good for one upload at a time.
  std::unordered_map<std::string, Use> uploading_;
  uint64_t all_uploading_ = 0;
  std::unordered_set<std::string> signing_;
};

StoryUpload::StoryUpload(std::shared_ptr<StoryShelf> shelf, Plan plan, int fd)
    : shelf_(std::move(shelf)), plan_(std::move(plan)), fd_(fd) {}

StoryUpload::~StoryUpload() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(plan_.temp.c_str());
  shelf_->hold(plan_, -1);
}

bool StoryUpload::write(base::BytesView piece) {
  received_ += piece.size();
  if (received_ > plan_.length) return false;
  hash_.update(piece);
  return write_all(fd_, piece);
}

HttpReply StoryUpload::finish() {
  if (received_ != plan_.length) return service_text(http::status::bad_request, "bad request\n");
  HttpReply reply = shelf_->land(plan_, fd_, base::hex_encode(hash_.finalize()));
  const bool closed = ::close(std::exchange(fd_, -1)) == 0;
  if (!closed && reply.status == http::status::ok) {
    ::unlink(plan_.where.c_str());
    return service_text(http::status::insufficient_storage, "storage failed\n");
  }
  return reply;
}

}  // namespace

void add_story_routes(Router& router, ServiceBook& book, const base::Clock& clock, const fs::path& data_dir) {
  auto shelf = std::make_shared<StoryShelf>(data_dir / "stories", book, clock);
  router.add_upload(http::verb::put, "/v1/stories/{}/{}", [shelf](RelayService& service, UploadCall& call) {
    return shelf->start_put(service, call);
  });
  router.add(http::verb::get, "/v1/stories/{}/{}", [shelf](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
    co_return shelf->get(call);
  });
}

}  // namespace mavo::relay
