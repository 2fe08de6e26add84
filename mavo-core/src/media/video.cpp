/*
 * Turns video bytes into an MP4 story by running ffmpeg as a child process. transcode_story_video
 * writes the input to a private work folder, builds the command line, runs it under time and
 * memory limits and reads the result back. probe_mp4 then walks the boxes of that result for its
 * size and length, with the caller's hint as the fallback for the length. The work folder removes
 * itself when the function ends, whatever the outcome.
 */
#include "mavo/core/media/video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>

#include "base/encoding.h"
#include "base/secure.h"
#include "base/utf8.h"
#include "mavo/core/media/child_run.h"
#include "mavo/core/runtime/blocking.h"

namespace mavo::core::media {
namespace {

namespace fs = std::filesystem;

// Reads a big-endian number. The caller must have checked that four bytes are there from at
// onwards. Each byte is widened before the shift so that a high bit does not land in the sign of
// an int.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}
uint64_t be64(std::span<const uint8_t> b, size_t at) { return (uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

// Resolves the running program through /proc. On failure choose_ffmpeg just skips the folders
// beside the program.
std::optional<fs::path> executable_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Looks at the entry itself without following links, so a dangling link counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// A file made here alone (never one that was there before), readable by this user only.
std::expected<void, int> create_private(const fs::path& path, std::span<const uint8_t> bytes) {
  // O_EXCL makes the call fail if the name is taken, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  size_t done = 0;
  int err = 0;
  // write may take less than it was given, so the loop goes on from done. An interrupted call is
  // repeated, and a return of 0 counts as EIO so the loop cannot spin. With no bytes the file is
  // simply left empty.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Closing can report a write error that came late. An earlier error is kept in preference to it.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) return std::unexpected(err);
  return {};
}

std::expected<std::vector<uint8_t>, int> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::vector<uint8_t> out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads to the end of the file, whatever fstat
  // said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// The work folder and both files go on every way out.
struct WorkFolder {
  // Fields are filled in as things are created, and empty ones are skipped, so this works after a
  // partial setup. Removal errors are ignored, as nothing can be reported from a destructor.
  fs::path dir;
  fs::path in, out;
  ~WorkFolder() {
    std::error_code ec;
    if (!in.empty()) fs::remove(in, ec);
    if (!out.empty()) fs::remove(out, ec);
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

std::string fs_error(int err) { return os_error_text(err); }

}  // namespace

// Splits one level of boxes. The bodies are views into the input, which must outlive them. A
// malformed box ends the walk, and those found before it are still returned.
std::vector<Mp4Box> split_mp4_boxes(std::span<const uint8_t> bytes) {
  std::vector<Mp4Box> out;
  size_t at = 0;
  while (bytes.size() - at >= 8) {
    // The size counts the header too: 24 means 8 bytes of header and 16 of body. 0 means up to the
    // end of the data, and 1 means that a 64-bit size follows the type.
    uint64_t size = be32(bytes, at);
    std::string type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
    size_t header = 8;
    if (size == 0) {
      size = bytes.size() - at;
    } else if (size == 1) {
      if (bytes.size() - at < 16) break;
      size = be64(bytes, at + 8);
      header = 16;
    }
    // Being at least the header size keeps the subtraction below from wrapping and makes each turn
    // move forward; the upper bound keeps the body inside the input.
    if (size < header || size > bytes.size() - at) break;
    out.push_back({std::move(type), bytes.subspan(at + header, static_cast<size_t>(size) - header)});
    at += static_cast<size_t>(size);
  }
  return out;
}

// Searches this level and returns the first match. To reach a nested box, call it again on the
// body found.
std::optional<std::span<const uint8_t>> find_mp4_box(std::span<const uint8_t> bytes, std::string_view type) {
  for (const auto& b : split_mp4_boxes(bytes)) {
    if (b.type == type) return b.body;
  }
  return std::nullopt;
}

std::optional<Mp4Probe> probe_mp4(std::span<const uint8_t> bytes) {
  auto moov = find_mp4_box(bytes, "moov");
  if (!moov) return std::nullopt;
  uint32_t secs = 0;
  if (auto mvhd = find_mp4_box(*moov, "mvhd"); mvhd && !mvhd->empty()) {
    const auto& m = *mvhd;
    uint64_t timescale = 0, duration = 0;
    bool have = false;
    // Version 1 stores the two dates in 64 bits, which moves the timescale from offset 12 to 20
    // and widens the duration to 64 bits.
    if (m[0] == 1) {
      if (m.size() >= 32) timescale = be32(m, 20), duration = be64(m, 24), have = true;
    } else if (m.size() >= 20) {
      timescale = be32(m, 12), duration = be32(m, 16), have = true;
    }
    if (have && timescale != 0) {
      // Rounded up: 2500 units at 1000 per second give 3. It is capped while still a double, so a
      // huge duration cannot overflow the cast. Without a timescale secs stays 0, which the caller
      // reads as unknown.
      const double s = std::ceil(static_cast<double>(duration) / static_cast<double>(timescale));
      secs = static_cast<uint32_t>(std::min<double>(s, kMaxStorySecs));
    }
  }
  for (const auto& box : split_mp4_boxes(*moov)) {
    if (box.type != "trak") continue;
    auto tkhd = find_mp4_box(box.body, "tkhd");
    if (!tkhd || tkhd->size() < 8) continue;
    const size_t n = tkhd->size();
    // Width and height are the last eight bytes, in 16.16 fixed point, so counting from the end
    // works for both header versions. Only the whole part is read: bytes 05 00 00 00 give 1280.
    const uint32_t w = (uint32_t{(*tkhd)[n - 8]} << 8) | (*tkhd)[n - 7];
    const uint32_t h = (uint32_t{(*tkhd)[n - 4]} << 8) | (*tkhd)[n - 3];
    // Audio tracks have a zero size and are passed over. If no track has one, the result is empty
    // and the length found above is not used either.
    if (w != 0 && h != 0) return Mp4Probe{w, h, secs};
  }
  return std::nullopt;
}

// The environment value wins if it is non-empty valid UTF-8, then a copy beside the program, then
// one in its modules folder. The bare name is the last resort.
std::string choose_ffmpeg(std::optional<std::string_view> env_value, const std::optional<fs::path>& exe_dir) {
  if (env_value && !env_value->empty() && !base::utf8_error_at(*env_value)) return std::string(*env_value);
  if (exe_dir) {
    if (present(*exe_dir / "ffmpeg")) return (*exe_dir / "ffmpeg").string();
    if (present(*exe_dir / "modules" / "ffmpeg")) return (*exe_dir / "modules" / "ffmpeg").string();
  }
  return "ffmpeg";
}

std::string ffmpeg_program() {
  const char* env = std::getenv("MAVO_FFMPEG");
  return choose_ffmpeg(env ? std::optional<std::string_view>(env) : std::nullopt, executable_folder());
}

// ffmpeg's demuxer names for the containers people record and share video in.
constexpr const char* kVideoContainers = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,avi,mpegts,wav";

std::vector<std::string> ffmpeg_arguments(const std::string& in, const std::string& out) {
  // The box is at most 1280 on a side and no larger than the source, so nothing is enlarged:
  // 1920x1080 becomes 1280x720. Sides are kept even because yuv420p halves the chroma. The quotes
  // keep the commas from splitting the filter.
  const std::string filter =
      "scale='min(1280,iw)':'min(1280,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2";
  // Local files only, and only containers that hold their media inside: a playlist or a
  // concat list posing as a video would pull other files of this machine into the story.
  const std::string threads = std::to_string(kFfmpegThreads);
  // Options before -i apply to the input and those after it to the output, which is why -threads
  // appears twice. -y is needed because the output file already exists when ffmpeg starts.
  return {"-nostdin",     "-y",        "-hide_banner", "-loglevel",          "error",
          "-filter_threads", threads,  "-protocol_whitelist", "file",        "-format_whitelist",
          kVideoContainers, "-threads", threads,       "-max_pixels",        std::to_string(kFfmpegMaxPixels),
          "-i",           in,          "-map_metadata", "-1",                "-map_chapters",
          "-1",           "-t",        "60",           "-vf",                filter,
          "-c:v",         "libx264",   "-preset",      "veryfast",           "-crf",
          "24",           "-pix_fmt",  "yuv420p",      "-c:a",               "aac",
          "-b:a",         "128k",      "-threads",     threads,              "-movflags",
          "+faststart",   out};
}

// Keeps the last two non-blank lines, trimmed and joined: a, b and c on separate lines give "b |
// c". The views point into s, which has to live until out is built.
std::string ffmpeg_error_detail(std::string_view text) {
  const std::string s = base::utf8_lossy(text);
  std::vector<std::string_view> lines;
  std::string_view rest = s;
  while (!rest.empty()) {
    const size_t cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    const size_t a = line.find_first_not_of(" \t\r\f\v");
    if (a == std::string_view::npos) continue;
    const size_t b = line.find_last_not_of(" \t\r\f\v");
    lines.push_back(line.substr(a, b - a + 1));
  }
  std::string out;
  for (size_t i = lines.size() > 2 ? lines.size() - 2 : 0; i < lines.size(); ++i) {
    if (!out.empty()) out += " | ";
    out += lines[i];
  }
  return out;
}

std::expected<TranscodedVideo, std::string> transcode_story_video(std::span<const uint8_t> video, uint32_t secs_hint,
                                                                  const TranscodeOptions& options) {
  const std::string tag = base::hex_encode(base::random_bytes(8));
  // Declared before anything is created, so each return below cleans up.
  WorkFolder work;
  std::error_code ec;
  fs::path root = options.temp_root.empty() ? fs::temp_directory_path(ec) : options.temp_root;
  if (ec) return std::unexpected("временный файл: " + ec.message());
  // mkdtemp makes the folder exclusively, open to this user alone.
  std::string pattern = (root / "mavo-story-XXXXXX").string();
  // mkdtemp fills in the X characters in place. dir is set only after it succeeds, so the
  // destructor cannot remove a folder that was not made here.
  if (!::mkdtemp(pattern.data())) return std::unexpected("временный файл: " + fs_error(errno));
  work.dir = pattern;
  work.in = work.dir / ("mavo-story-in-" + tag);
  work.out = work.dir / ("mavo-story-out-" + tag + ".mp4");
  if (auto w = create_private(work.in, video); !w) return std::unexpected("временный файл: " + fs_error(w.error()));
  // Made empty here so that ffmpeg writes into our 0600 file rather than one of its own.
  if (auto w = create_private(work.out, {}); !w) return std::unexpected("временный файл: " + fs_error(w.error()));
  const std::string in = work.in.string(), out = work.out.string();
  if (base::utf8_error_at(in) || base::utf8_error_at(out)) return std::unexpected(std::string("плохой путь"));

  const std::string program = ffmpeg_program();
  auto ran = run_child(program, ffmpeg_arguments(in, out), {options.time_limit, options.memory_limit});
  if (!ran) return std::unexpected("не удалось запустить ffmpeg (" + program + "): " + os_error_text(ran.error()));
  // Tested before the exit code, so that a stopped run is reported as a timeout and not as a
  // failed conversion.
  if (ran->timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count();
    return std::unexpected("ffmpeg работал дольше " + std::to_string(secs) + " с и был остановлен");
  }
  if (ran->exit_code != 0) return std::unexpected("ffmpeg не смог обработать видео: " + ffmpeg_error_detail(ran->err));
  auto bytes = read_whole(work.out);
  if (!bytes) return std::unexpected("чтение результата: " + fs_error(bytes.error()));

  TranscodedVideo v;
  auto probe = probe_mp4(*bytes);
  // A failed probe is not an error: the video is still returned, without a measured size.
  if (probe) v.width = probe->width, v.height = probe->height;
  if (probe && probe->secs != 0) {
    v.secs = probe->secs;
  } else {
    // A hint of 0 becomes 1, and a long one is cut to the story limit.
    v.secs = secs_hint == 0 ? 1 : std::min(secs_hint, kMaxStorySecs);
  }
  v.mp4 = std::move(*bytes);
  return v;
}

boost::asio::awaitable<std::expected<TranscodedVideo, std::string>> transcode_story_video_async(
    std::vector<uint8_t> video, uint32_t secs_hint, TranscodeOptions options) {
  // The closure takes ownership of the video and the options, so neither depends on the caller's
  // frame. Exceptions are turned into error texts.
  return run_blocking([video = std::move(video), secs_hint,
                       options = std::move(options)]() -> std::expected<TranscodedVideo, std::string> {
    try {
      return transcode_story_video(video, secs_hint, options);
    } catch (const std::exception& e) {
      return std::unexpected(std::string("video task failed: ") + e.what());
    } catch (...) {
      return std::unexpected(std::string("video task failed"));
    }
  });
}

}  // namespace mavo::core::media
