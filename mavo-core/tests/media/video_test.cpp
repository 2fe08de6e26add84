// Story videos through the real ffmpeg: clips made here by ffmpeg itself (sizes, lengths,
// broken files, playlists and lists that name other files, one that points at a loopback server,
// a small file of huge frames), the memory limit, the MP4 box reader on hand-made boxes, and the
// time limit on a program that hangs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "mavo/core/media/child_run.h"
#include "mavo/core/media/video.h"

namespace mavo::core::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A private folder for one test, removed with its contents at the end of the scope. mkdtemp
// creates it with mode 0700 and writes the chosen name over the X's, which is why it gets a
// mutable string.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "mavo-video-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when something can't be removed.
    fs::remove_all(path, ec);
  }
  bool empty() const { return fs::is_empty(path); }
};

// A file that can't be opened gives an empty vector and no error, so callers that need content
// must check for it.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view text, bool executable = false) {
  // The stream is a temporary, so the file is closed at the end of this statement. That matters
  // for scripts: Linux refuses to execute a file that is still open for writing (ETXTBSY).
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all);
}

// Asks the ffmpeg found on PATH, the same one make_clip uses. Both a failed start and a non-zero
// exit count as not installed.
bool have_ffmpeg() {
  auto r = run_child("ffmpeg", {"-hide_banner", "-version"}, std::chrono::seconds(30));
  return r && r->exit_code == 0;
}

// A clip made by ffmpeg from its own test sources.
Bytes make_clip(const fs::path& dir, const std::string& name, std::vector<std::string> args) {
  const fs::path out = dir / name;
  // General options go in front and the output path goes last, so callers pass only inputs and
  // encoding options. Without an explicit -f, ffmpeg picks the container from the extension in
  // name.
  args.insert(args.begin(), {"-nostdin", "-v", "error", "-y"});
  args.push_back(out.string());
  auto r = run_child("ffmpeg", args, std::chrono::seconds(120));
  // Not fatal, because the function returns a value. After a failed run the test goes on with
  // whatever the file holds, possibly nothing.
  EXPECT_TRUE(r && r->exit_code == 0) << name << ": " << (r ? r->err : os_error_text(r.error()));
  Bytes b = read_file(out);
  fs::remove(out);
  return b;
}

std::vector<std::string> video_source(const std::string& size, int rate, double secs) {
  // Options ahead of -i belong to that input, so -t ends the otherwise endless test source after
  // secs seconds. The list can be extended, as the clip with sound does with a second input.
  return {"-f", "lavfi", "-t", std::to_string(secs), "-i", "testsrc=size=" + size + ":rate=" + std::to_string(rate)};
}

// Sets or unsets an environment variable for one scope and puts the earlier state back, telling
// "unset" from "set to empty". The change is process-wide and is inherited by child programs
// started meanwhile.
class Env {
 public:
  Env(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change, since the pointer from getenv may become invalid once setenv or
    // unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class VideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so machines without ffmpeg report
    // these tests as skipped and not as failed.
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  }
  // Source clips and the transcoder's temporary files live in separate folders, so an empty work_
  // after a call shows that the transcoder removed its own files.
  TempDir clips_, work_;
  // Clears any MAVO_FFMPEG of the developer's environment for the length of the test. As a member
  // it takes effect before SetUp and is undone after the body.
  Env no_override_{"MAVO_FFMPEG", std::nullopt};
  TranscodeOptions options() const { return {std::chrono::seconds(120), work_.path}; }
};

// hint is the length in seconds that the caller claims; secs is the length expected back. When
// error is set, w, h and secs are not compared.
struct ClipCase {
  const char* name;
  std::function<Bytes(const fs::path&)> make;
  uint32_t hint;
  uint32_t w, h, secs;
  std::string error;  // else: the error text begins with this
};

TEST_F(VideoTest, ClipsAndTheirResults) {
  const std::string failed = "ffmpeg не смог обработать видео: ";
  // Longest side 1280, aspect kept: 1920x1080 becomes 1280x720, and 2160x3840 becomes 720x1280.
  // Lengths stop at 60, both for the 70 s clip and for the hint of 90 that is used when there is
  // sound but no picture.
  const std::vector<ClipCase> cases = {
      {"small_with_sound",
       [](const fs::path& d) {
         auto a = video_source("320x240", 10, 2);
         a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-f", "mp4"});
         return make_clip(d, "a.mp4", a);
       },
       // The AAC encoder's priming makes the sound a little longer than 2 s: rounded up.
       9, 320, 240, 3, ""},
      {"full_hd_is_bounded", [](const fs::path& d) { return make_clip(d, "b.mkv", video_source("1920x1080", 5, 1)); },
       0, 1280, 720, 1, ""},
      {"portrait_is_bounded", [](const fs::path& d) { return make_clip(d, "c.webm", video_source("1080x1920", 5, 1)); },
       0, 720, 1280, 1, ""},
      // The largest pictures people record still fit the decoder's bound.
      {"uhd_portrait_is_bounded",
       [](const fs::path& d) { return make_clip(d, "u.mp4", video_source("2160x3840", 1, 1)); }, 0, 720, 1280, 1, ""},
      {"odd_sides_become_even", [](const fs::path& d) { return make_clip(d, "d.mp4", video_source("333x201", 5, 1)); },
       // The track header gives the shown width, which keeps the picture's aspect.
       0, 331, 200, 1, ""},
      {"long_clip_stops_at_60", [](const fs::path& d) { return make_clip(d, "e.ts", video_source("64x48", 2, 70)); },
       5, 64, 48, 60, ""},
      {"sound_only_takes_the_hint",
       [](const fs::path& d) { return make_clip(d, "f.wav", {"-f", "lavfi", "-i", "sine=duration=1"}); }, 90, 0, 0,
       60, ""},
      {"random_bytes", [](const fs::path&) { return Bytes(3000, 0x5a); }, 3, 0, 0, 0, failed},
      {"empty", [](const fs::path&) { return Bytes{}; }, 3, 0, 0, 0, failed},
      {"cut_in_half",
       [](const fs::path& d) {
         // The index is written last, so the front half holds none.
         Bytes b = make_clip(d, "g.mp4", video_source("320x240", 10, 2));
         // Cuts the finished file in memory. The result still starts like an MP4, so the failure
         // comes from the lost index and not from an unknown format.
         b.resize(b.size() / 2);
         return b;
       },
       3, 0, 0, 0, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes clip = c.make(clips_.path);
    auto r = transcode_story_video(clip, c.hint, options());
    // Stands before the split into success and failure, so the clean-up is checked on both paths.
    EXPECT_TRUE(work_.empty()) << "temporary files left behind";
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, c.w);
    EXPECT_EQ(r->height, c.h);
    EXPECT_EQ(r->secs, c.secs);
    ASSERT_GT(r->mp4.size(), 8u);
    // The index comes first ("+faststart") and the result probes as it says.
    auto boxes = split_mp4_boxes(r->mp4);
    // Fatal, because the next lines index boxes 0 to 2.
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].type, "ftyp");
    // The index may be second or third, which leaves room for one other box after ftyp. With the
    // index written at the end, the media data would come before it.
    EXPECT_EQ(boxes[1].type == "moov" || boxes[2].type == "moov", true);
  }
}

TEST_F(VideoTest, AFewHugeFramesAreRefusedBeforeTheyAreDecoded) {
  // 6 frames of 6000x6000 in about 100 KB; decoded, they took well over a gigabyte.
  const Bytes bomb = make_clip(clips_.path, "bomb.mp4",
                               {"-f", "lavfi", "-i", "color=black:size=6000x6000:rate=6", "-frames:v", "6", "-c:v",
                                "libx264", "-preset", "ultrafast", "-crf", "51"});
  // An empty clip would be refused as well, so without this check the test could pass although the
  // bomb was not made.
  ASSERT_FALSE(bomb.empty());
  auto r = transcode_story_video(bomb, 1, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ffmpeg не смог обработать видео: ")) << r.error();
  // 6000 * 6000 = 36000000 pixels, against the bound of 16777216 that is passed as -max_pixels.
  // Looking for ffmpeg's own wording shows that this bound refused the file and not the memory or
  // time limit.
  EXPECT_NE(r.error().find("max pixel count"), std::string::npos) << r.error();
  EXPECT_TRUE(work_.empty());
}

TEST_F(VideoTest, ARunPastTheMemoryLimitFailsWithFfmpegsOwnError) {
  const Bytes clip = make_clip(clips_.path, "m.mp4", video_source("1920x1080", 5, 1));
  TranscodeOptions tight = options();
  // Enough to load the program, not to encode.
  tight.memory_limit = 400 << 20;
  // The limit of 400 << 20 is 419430400 bytes, or 400 MiB.
  auto r = transcode_story_video(clip, 1, tight);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ffmpeg не смог обработать видео: ")) << r.error();
  // The prefix alone is not enough; something ffmpeg printed has to follow it.
  EXPECT_GT(r.error().size(), std::string("ffmpeg не смог обработать видео: ").size());
  EXPECT_TRUE(work_.empty());
  // The control run: with memory_limit 0 the same clip must convert, so the failure above is due
  // to the limit and not to the clip.
  TranscodeOptions unbounded = options();
  unbounded.memory_limit = 0;
  auto ok = transcode_story_video(clip, 1, unbounded);
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(VideoTest, APlaylistReachesNoServer) {
  // A listener on loopback that the playlist's segment points at.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one at bind. getsockname then reads it
  // back for the address in the playlist.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // No accept is needed: the kernel completes connections into the backlog by itself, so an
  // attempt would leave a trace there.
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/seg.ts";
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + url + "\n#EXT-X-ENDLIST\n";
  auto r = transcode_story_video(Bytes(playlist.begin(), playlist.end()), 1, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ffmpeg не смог обработать видео: ")) << r.error();
  // Nothing ever connected.
  timeval none{};
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(s, &fds);
  // A listening socket is readable while a connection waits in its backlog. The zero timeout makes
  // this a plain look, and 0 means no socket was ready. The transcoder has already returned, so
  // any connection it made would be queued by now.
  EXPECT_EQ(::select(s + 1, &fds, nullptr, nullptr, &none), 0);
  ::close(s);
  EXPECT_TRUE(work_.empty());
}

TEST_F(VideoTest, PlaylistsAndListsPosingAsVideosReadNoOtherFile) {
  // Each names a clip of this machine; read, it would end up in a story sent to peers.
  Bytes seg = make_clip(clips_.path, "seg.ts", video_source("64x48", 5, 1));
  const std::string other = (clips_.path / "seg.ts").string();
  // make_clip deletes its file after reading it, so the clip is written back under the same path.
  // The target must exist and be playable, or the refusals below could be mere "file not found"
  // errors.
  std::ofstream(other, std::ios::binary).write(reinterpret_cast<const char*>(seg.data()),
                                               static_cast<std::streamsize>(seg.size()));
  // Without the end tag the playlist counts as live; the first row adds the tag to make it
  // finished. Both name the clip by its absolute path.
  const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\n" + other + "\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"finished_playlist", head + "#EXT-X-ENDLIST\n"},
      // A live one would also keep ffmpeg waiting for segments that never come.
      {"live_playlist", head},
      {"concat_list", "ffconcat version 1.0\nfile '" + other + "'\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto r = transcode_story_video(Bytes(text.begin(), text.end()), 1, options());
    // Had the named clip been read, the call would have succeeded, since the clip itself is valid.
    ASSERT_FALSE(r);
    // Refused on sight, not stopped by the time limit.
    EXPECT_TRUE(r.error().starts_with("ffmpeg не смог обработать видео: ")) << r.error();
    EXPECT_TRUE(work_.empty());
  }
}

// Stand-ins for ffmpeg: scripts run in its place through MAVO_FFMPEG.
class StandInTest : public ::testing::Test {
 protected:
  // Scripts and their logs go to dir_ and the transcoder's files to work_, so a log doesn't upset
  // the checks that work_ is empty.
  TempDir dir_, work_;
  fs::path script(std::string_view name, std::string_view body) {
    fs::path p = dir_.path / name;
    // Written with the executable bit and a #! line, so it can be started directly like a real
    // program.
    write_file(p, "#!/bin/sh\n" + std::string(body), true);
    return p;
  }
};

// Gone (reaped), or for a grandchild that init reaps, at least dead.
bool process_gone(pid_t pid, bool zombie_counts) {
  // Polls for up to 10 s, because a killed process may take a moment to disappear.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat entry means the process has been reaped and its pid is no longer in use.
    if (!std::getline(stat, line)) return true;
    // The second field is the program name in parentheses and may itself contain spaces or
    // parentheses, so the search starts from the right. In "123 (sleep) Z 1" the state letter
    // stands two characters after the last ')'.
    auto close = line.rfind(')');
    if (zombie_counts && close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(StandInTest, TheMemoryLimitIsSetBeforeTheProgramStarts) {
  // The shell reports its own bound in KiB; a child cannot raise it again.
  auto r = run_child("sh", {"-c", "ulimit -v; ulimit -v unlimited 2>/dev/null && echo raised; exit 0"},
                     ChildLimits{std::chrono::seconds(30), uint64_t{256} << 20});
  ASSERT_TRUE(r) << os_error_text(r.error());
  EXPECT_EQ(r->exit_code, 0);
  // 256 << 20 bytes are 268435456, and divided by 1024 that is 262144 KiB. The exact match also
  // rules out the word "raised", which would be printed if the second ulimit had succeeded. The
  // final exit 0 keeps that expected refusal out of the exit code.
  EXPECT_EQ(r->out, "262144\n");
}

TEST_F(StandInTest, StartFailuresAreTheirErrno) {
  // Lacks the executable bit, so it exists but can't be started: EACCES, where a missing path
  // gives ENOENT.
  write_file(dir_.path / "plain", "#!/bin/sh\n");
  const std::vector<std::pair<std::string, int>> cases = {
      {(dir_.path / "missing").string(), ENOENT},
      {"mavo-no-such-program", ENOENT},
      {(dir_.path / "plain").string(), EACCES},
      {dir_.path.string(), EACCES},
  };
  for (const auto& [program, err] : cases) {
    SCOPED_TRACE(program);
    auto r = run_child(program, {}, std::chrono::seconds(5));
    ASSERT_FALSE(r);
    // The error is the errno of the failed start, handed back to the parent, and not an exit code
    // of a child that ran.
    EXPECT_EQ(r.error(), err) << os_error_text(r.error());
  }
  // Found on PATH, with its arguments and the three streams only.
  auto r = run_child("sh", {"-c", "echo \"$0\" \"$1\"; ls /proc/self/fd | wc -l >&2", "zero", "x y"},
                     std::chrono::seconds(5));
  ASSERT_TRUE(r) << os_error_text(r.error());
  // With sh -c, the arguments after the command text become $0, $1 and so on. "x y" arrives as one
  // argument, so nothing splits it at the space on the way.
  EXPECT_EQ(r->out, "zero x y\n");
  // Descriptors 0, 1 and 2 plus the one ls opens to read the folder. A larger number would mean
  // that a descriptor of the test process leaked into the child.
  EXPECT_EQ(r->err, "4\n");
}

TEST_F(StandInTest, AHungProgramIsKilledWithWhatItStartedAndReaped) {
  const fs::path pids = dir_.path / "pids";
  // The shell starts a sleeper, notes its own pid and the sleeper's, and waits. Killing just the
  // direct child would leave the sleeper running, so the second pid shows whether the whole group
  // was stopped.
  auto hang = script("hang", "sleep 1000 &\necho $$ $! > " + pids.string() + "\nwait\n");
  Env env("MAVO_FFMPEG", hang.string());
  TranscodeOptions o{std::chrono::milliseconds(1500), work_.path};
  auto r = transcode_story_video(Bytes(10, 1), 1, o);
  ASSERT_FALSE(r);
  // The limit is 1500 ms and the message says 1, so it shows whole seconds, rounded down.
  EXPECT_EQ(r.error(), "ffmpeg работал дольше 1 с и был остановлен");
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  // Both pids must have been written, which also proves that the script was running when the limit
  // struck.
  ASSERT_TRUE(in >> shell >> sleeper);
  // Our own child is reaped at once.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(shell)));
  // The sleeper is not our child, so we can't reap it. Whoever inherits it may take a while, so a
  // zombie counts as dead here.
  EXPECT_TRUE(process_gone(sleeper, true));
  EXPECT_TRUE(work_.empty());
}

TEST_F(StandInTest, ArgumentsFilesAndModes) {
  // Records its arguments and what it finds, then fails with chatty error output.
  const fs::path log = dir_.path / "log";
  // Writes one argument per line, then the mode and type of the input, the output and the input's
  // folder, then the count of open descriptors. The input is taken as argument 17 and the output
  // as the last one. A new ffmpeg option ahead of the input shifts that 17 as well as the indices
  // below.
  auto probe = script("probe",
                      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log.string() + "\n" +
                      "in=${17}; out=$(eval echo \\${$#})\n"
                      "stat -c '%a %F' \"$in\" \"$out\" \"$(dirname \"$in\")\" >> " + log.string() + "\n"
                      "ls /proc/self/fd | wc -l >> " + log.string() + "\n"
                      "printf 'a\\n\\n  \\nb\\nc\\n' >&2\nexit 3\n");
  Env env("MAVO_FFMPEG", probe.string());
  auto r = transcode_story_video(Bytes{1, 2, 3}, 1, {std::chrono::seconds(30), work_.path});
  ASSERT_FALSE(r);
  // Of the five lines printed to stderr, the blank ones are dropped and the last two others are
  // joined, so "a" doesn't appear.
  EXPECT_EQ(r.error(), "ffmpeg не смог обработать видео: b | c");
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // 42 arguments at indices 0 to 41, three stat lines at 42 to 44 and the descriptor count at 45.
  // Fatal, because the checks below index up to 45.
  ASSERT_EQ(lines.size(), 42u + 3 + 1);
  EXPECT_EQ(lines[5], "-filter_threads");
  EXPECT_EQ(lines[6], "2");
  EXPECT_EQ(lines[7], "-protocol_whitelist");
  EXPECT_EQ(lines[8], "file");
  EXPECT_EQ(lines[9], "-format_whitelist");
  // The decoder's own bounds go before the input they apply to.
  EXPECT_EQ(lines[11], "-threads");
  EXPECT_EQ(lines[12], "2");
  EXPECT_EQ(lines[13], "-max_pixels");
  // 4096 * 4096, which a 2160x3840 picture with its 8294400 pixels fits well within.
  EXPECT_EQ(lines[14], "16777216");
  EXPECT_EQ(lines[15], "-i");
  EXPECT_TRUE(fs::path(lines[16]).filename().string().starts_with("mavo-story-in-"));
  // And the encoder's.
  EXPECT_EQ(lines[37], "-threads");
  EXPECT_EQ(lines[38], "2");
  EXPECT_TRUE(fs::path(lines[41]).filename().string().starts_with("mavo-story-out-"));
  EXPECT_EQ(fs::path(lines[41]).extension(), ".mp4");
  EXPECT_EQ(lines[42], "600 regular file");
  // The output file already exists, empty and private to its owner, before the program starts.
  EXPECT_EQ(lines[43], "600 regular empty file");
  EXPECT_EQ(lines[44], "700 directory");
  // Standard streams only, and the folder ls itself reads.
  EXPECT_EQ(lines[45], "4");
  EXPECT_TRUE(work_.empty());
}

TEST_F(StandInTest, ProgramChoice) {
  const fs::path exe = dir_.path / "bin";
  fs::create_directories(exe / "modules");
  // The order of choice, built up step by step: a non-empty override, then ffmpeg beside the
  // executable, then the one in modules, then the bare name to be looked up on PATH. Each file is
  // added only after the weaker choice has been checked.
  EXPECT_EQ(choose_ffmpeg(std::nullopt, exe), "ffmpeg");
  // An override set to the empty string counts as no override.
  EXPECT_EQ(choose_ffmpeg("", exe), "ffmpeg");
  write_file(exe / "modules" / "ffmpeg", "", true);
  EXPECT_EQ(choose_ffmpeg(std::nullopt, exe), (exe / "modules" / "ffmpeg").string());
  write_file(exe / "ffmpeg", "", true);
  EXPECT_EQ(choose_ffmpeg(std::nullopt, exe), (exe / "ffmpeg").string());
  // The override wins although both bundled files now exist.
  EXPECT_EQ(choose_ffmpeg("/opt/x/ffmpeg", exe), "/opt/x/ffmpeg");
  EXPECT_EQ(choose_ffmpeg(std::nullopt, std::nullopt), "ffmpeg");

  // A set path that does not exist is named in the error; nothing else is tried.
  Env env("MAVO_FFMPEG", (dir_.path / "missing").string());
  auto r = transcode_story_video(Bytes{1}, 1, {std::chrono::seconds(5), work_.path});
  ASSERT_FALSE(r);
  // The text carries the path that was tried and the system's reason, with ENOENT shown as os
  // error 2.
  EXPECT_EQ(r.error(), "не удалось запустить ffmpeg (" + (dir_.path / "missing").string() +
                           "): No such file or directory (os error 2)");
  EXPECT_TRUE(work_.empty());
}

TEST_F(StandInTest, AResultWithoutIndexTakesTheHint) {
  // Exits 0 having written a file that is no MP4.
  auto fake = script("fake", "eval out=\\${$#}\nprintf 'not a movie' > \"$out\"\n");
  Env env("MAVO_FFMPEG", fake.string());
  // The hint is held between 1 and 60: 0 becomes 1, 90 becomes 60, and 7 stays as it is.
  for (auto [hint, secs] : {std::pair{0u, 1u}, {90u, 60u}, {7u, 7u}}) {
    auto r = transcode_story_video(Bytes{1}, hint, {std::chrono::seconds(30), work_.path});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->secs, secs);
    // No picture track could be read, so the size is reported as 0, while the bytes are still
    // returned as the program wrote them.
    EXPECT_EQ(r->width, 0u);
    EXPECT_EQ(std::string(r->mp4.begin(), r->mp4.end()), "not a movie");
  }
  EXPECT_TRUE(work_.empty());
}

// ---- The box reader on hand-made boxes ----

Bytes box(std::string_view type, const Bytes& body) {
  // The size field counts its own four bytes and the four of the type, so a 3-byte body gives 11.
  // It is written big-endian, and type must be exactly four characters for the result to be well
  // formed.
  const uint32_t n = static_cast<uint32_t>(body.size() + 8);
  Bytes b{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
  b.insert(b.end(), type.begin(), type.end());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
// Stores v big-endian over four existing bytes; b must already reach at + 4.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
Bytes mvhd0(uint32_t timescale, uint32_t duration) {
  // The zeroed first byte makes this version 0, with 32-bit times. Four bytes of version and flags
  // and two 4-byte dates put the timescale at 12 and the duration, in timescale units, at 16.
  Bytes b(100, 0);
  put32(b, 12, timescale);
  put32(b, 16, duration);
  return box("mvhd", b);
}
Bytes tkhd(uint16_t w, uint16_t h) {
  // Width and height are the last two 4-byte fields, in 16.16 fixed point. Only the upper two
  // bytes of each are filled, so w = 640 is stored as 02 80 00 00. The result is already wrapped
  // in a trak box.
  Bytes b(84, 0);
  b[b.size() - 8] = static_cast<uint8_t>(w >> 8), b[b.size() - 7] = static_cast<uint8_t>(w);
  b[b.size() - 4] = static_cast<uint8_t>(h >> 8), b[b.size() - 3] = static_cast<uint8_t>(h);
  return box("trak", box("tkhd", b));
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Mp4Probe, LengthsAndPictureTracks) {
  // A version 1 header has 64-bit dates and duration, so its fields up to the duration take 4 + 8
  // + 8 + 4 + 8 = 32 bytes. With 31 it is one byte short, and the row expects length 0 but still
  // the picture's size.
  Bytes v1(31, 0);
  v1[0] = 1;
  struct Case {
    const char* name;
    Bytes file;
    std::optional<Mp4Probe> want;
  };
  // 72 / 10 is 7.2 s and comes out as 8, while 60020 / 1000 is 60.02 s and is expected as 60, not
  // 61. An absent or unusable length gives 0 and doesn't spoil the result; having no track with a
  // picture gives no result at all. A 0x0 track is passed over in favour of a later one with a
  // size.
  const std::vector<Case> cases = {
      {"60.02 s", box("moov", cat({mvhd0(1000, 60020), tkhd(0, 0), tkhd(640, 360)})), Mp4Probe{640, 360, 60}},
      {"7.2 s rounds up", box("moov", cat({mvhd0(10, 72), tkhd(8, 6)})), Mp4Probe{8, 6, 8}},
      {"zero timescale", box("moov", cat({mvhd0(0, 72), tkhd(8, 6)})), Mp4Probe{8, 6, 0}},
      {"no mvhd", box("moov", tkhd(8, 6)), Mp4Probe{8, 6, 0}},
      {"version 1, 31 bytes", box("moov", cat({box("mvhd", v1), tkhd(8, 6)})), Mp4Probe{8, 6, 0}},
      {"sound only", box("moov", cat({mvhd0(1, 5), tkhd(0, 0)})), std::nullopt},
      {"no moov", box("free", tkhd(8, 6)), std::nullopt},
      {"moov after junk box", cat({box("ftyp", Bytes(4)), box("moov", tkhd(2, 2))}), Mp4Probe{2, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = probe_mp4(c.file);
    // Fatal, and it compares both sides, so once p holds a value c.want may be dereferenced too.
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (!p) continue;
    EXPECT_EQ(p->width, c.want->width);
    EXPECT_EQ(p->height, c.want->height);
    EXPECT_EQ(p->secs, c.want->secs);
  }
}

TEST(Mp4Probe, MalformedBoxesEndTheListQuietly) {
  Bytes two = cat({box("aaaa", Bytes(3)), box("bbbb", Bytes(1))});
  EXPECT_EQ(split_mp4_boxes(two).size(), 2u);
  // The second header claims 0x100 = 256 bytes where only 8 are left. The box before it is kept
  // and the list ends there.
  Bytes overrun = cat({box("aaaa", Bytes(3)), Bytes{0, 0, 1, 0, 'c', 'c', 'c', 'c'}});
  ASSERT_EQ(split_mp4_boxes(overrun).size(), 1u);
  // A size of 4 is smaller than the 8-byte header itself; a reader that trusted it would step into
  // the middle of the box.
  Bytes too_small = cat({box("aaaa", {}), Bytes{0, 0, 0, 4, 'c', 'c', 'c', 'c'}});
  EXPECT_EQ(split_mp4_boxes(too_small).size(), 1u);
  // Size 0 runs to the end; size 1 reads a 64-bit size.
  Bytes to_end{0, 0, 0, 0, 'z', 'z', 'z', 'z', 9, 9};
  ASSERT_EQ(split_mp4_boxes(to_end).size(), 1u);
  // The 10 bytes less the 8 of the header leave a body of 2.
  EXPECT_EQ(split_mp4_boxes(to_end)[0].body.size(), 2u);
  // Here the header takes 16 bytes, the usual 8 and the 64-bit size, so a total of 17 leaves a
  // single body byte.
  Bytes large{0, 0, 0, 1, 'l', 'l', 'l', 'l', 0, 0, 0, 0, 0, 0, 0, 17, 7};
  ASSERT_EQ(split_mp4_boxes(large).size(), 1u);
  EXPECT_EQ(split_mp4_boxes(large)[0].body.size(), 1u);
  // The largest 64-bit size. Adding it to an offset would wrap round, so it has to be compared
  // with the bytes that remain.
  Bytes huge{0, 0, 0, 1, 'l', 'l', 'l', 'l', 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_TRUE(split_mp4_boxes(huge).empty());
  // The 64-bit size is announced, but just one of its eight bytes is present.
  EXPECT_TRUE(split_mp4_boxes(Bytes{0, 0, 0, 1, 'l', 'l', 'l', 'l', 0}).empty());
}

TEST(FfmpegErrorDetail, TheLastTwoNonBlankLines) {
  EXPECT_EQ(ffmpeg_error_detail("a\n\n  \nb\nc\n"), "b | c");
  // Spaces are trimmed at both ends, and so is the carriage return of a Windows line end; a single
  // line stands without a separator.
  EXPECT_EQ(ffmpeg_error_detail("  only  \r\n"), "only");
  EXPECT_EQ(ffmpeg_error_detail(""), "");
  // A byte that is not valid UTF-8 is replaced by U+FFFD, EF BF BD in UTF-8, so the message
  // remains valid text whatever the program prints.
  EXPECT_EQ(ffmpeg_error_detail("x\n\xff\n"), "x | \xef\xbf\xbd");
}

}  // namespace
}  // namespace mavo::core::media
