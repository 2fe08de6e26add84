#pragma once
// Story videos are never uploaded as picked: ffmpeg turns them into a bounded H.264/AAC
// MP4 (1280 on a side, 60 s, no metadata, index first), and the result's size and length
// are read from its boxes. The input is outside data handed to an outside program, so
// ffmpeg reads local files only, runs under a time and a memory limit with a fixed number
// of threads, decodes no picture larger than a bound, and works in a private folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/wire/asio.h"

namespace mavo::core::media {

struct TranscodedVideo {
  std::vector<uint8_t> mp4;
  uint32_t width = 0;   // 0 when the result has no picture track
  uint32_t height = 0;
  uint32_t secs = 1;    // 1 to 60
};

struct Mp4Box {
  std::string type;  // four bytes
  std::span<const uint8_t> body;
};
struct Mp4Probe {
  uint32_t width = 0, height = 0, secs = 0;
};

// The boxes of one level, in file order; a malformed box ends the list quietly.
std::vector<Mp4Box> split_mp4_boxes(std::span<const uint8_t> bytes);
std::optional<std::span<const uint8_t>> find_mp4_box(std::span<const uint8_t> bytes, std::string_view type);
// The first picture track's size and the movie's length in whole seconds (at most 60,
// 0 when unknown); none without a movie box or a picture track.
std::optional<Mp4Probe> probe_mp4(std::span<const uint8_t> bytes);

inline constexpr uint32_t kMaxStorySecs = 60;
// How long one run of ffmpeg may take before it is killed.
inline constexpr std::chrono::seconds kFfmpegTimeLimit{300};
// Its address space. A 1080p phone clip takes about 620 MiB of it (most of that is the
// libraries and the allocator's reservations), a 4K 10-bit clip at 60 frames about 830 MiB.
inline constexpr uint64_t kFfmpegMemoryLimit = uint64_t{1} << 30;
// The largest picture it decodes: 4K in either orientation fits, a file of a few huge
// frames that would take gigabytes to decode does not.
inline constexpr int64_t kFfmpegMaxPixels = 4096 * 4096;
// Decoder, filters and encoder each; left to ffmpeg, the count (and with it the memory)
// would grow with the machine's cores.
inline constexpr int kFfmpegThreads = 2;

struct TranscodeOptions {
  std::chrono::milliseconds time_limit = kFfmpegTimeLimit;
  // Where the private work folder is made; the system's temporary folder when empty.
  std::filesystem::path temp_root;
  uint64_t memory_limit = kFfmpegMemoryLimit;  // bytes of address space; 0: none
};

// MAVO_FFMPEG when set and not empty, else "ffmpeg" beside the executable, then in its
// "modules" folder, else the bare name for the PATH search. `exe_dir` is the running
// program's folder (none when unknown).
std::string choose_ffmpeg(std::optional<std::string_view> env_value, const std::optional<std::filesystem::path>& exe_dir);
// The same for this process.
std::string ffmpeg_program();

// The argument list after the program's name; IN and OUT are the two temporary files.
std::vector<std::string> ffmpeg_arguments(const std::string& in, const std::string& out);
// The error detail of a failed run: the last two non-blank lines of its error output.
std::string ffmpeg_error_detail(std::string_view stderr_text);

// Synchronous: runs ffmpeg once. Error texts are the user's (Russian).
std::expected<TranscodedVideo, std::string> transcode_story_video(std::span<const uint8_t> video, uint32_t secs_hint,
                                                                  const TranscodeOptions& options = {});
// Runs it as one task on the blocking pool.
boost::asio::awaitable<std::expected<TranscodedVideo, std::string>> transcode_story_video_async(
    std::vector<uint8_t> video, uint32_t secs_hint, TranscodeOptions options = {});

}  // namespace mavo::core::media
