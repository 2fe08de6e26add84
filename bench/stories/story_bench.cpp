// Story media. The transcode is timed as the command runs it (input written to a private
// file, ffmpeg, the result read back and probed) and beside ffmpeg run by hand on the same
// file with the same arguments. Opening a chunked story is the work after its download:
// every chunk opened and checked, then the Base64 data address the page shows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "mavo/core/media/child_run.h"
#include "mavo/core/media/video.h"
#include "mavo/crypto/chunked.h"

namespace {

namespace fs = std::filesystem;
using mavo::core::media::run_child;

struct Clip {
  fs::path dir, file;
  std::vector<uint8_t> bytes;
  Clip() {
    std::string t = (fs::temp_directory_path() / "mavo-story-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    file = dir / "clip.mp4";
    auto r = run_child("ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-t", "10", "-i",
                                  "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-t", "10", "-i",
                                  "sine=frequency=440", "-c:v", "libx264", "-preset", "ultrafast", file.string()},
                       std::chrono::seconds(600));
    if (r && r->exit_code == 0) {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  ~Clip() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Clip& clip() {
  static Clip c;
  return c;
}

void BM_TranscodeTenSeconds1080p(benchmark::State& state) {
  if (clip().bytes.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  for (auto _ : state) {
    auto r = mavo::core::media::transcode_story_video(clip().bytes, 10);
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r->mp4.data());
  }
}
BENCHMARK(BM_TranscodeTenSeconds1080p)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegByHand(benchmark::State& state) {
  if (clip().bytes.empty()) return state.SkipWithError("ffmpeg could not make the clip");
  const std::string out = (clip().dir / "by-hand.mp4").string();
  for (auto _ : state) {
    auto r = run_child("ffmpeg", mavo::core::media::ffmpeg_arguments(clip().file.string(), out),
                       std::chrono::seconds(600));
    if (!r || r->exit_code != 0) return state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(BM_FfmpegByHand)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A chunked blob as a sender would write it: header, then each chunk sealed under its
// index and the header.
std::vector<uint8_t> chunked_blob(const std::vector<uint8_t>& key, const std::vector<uint8_t>& plain, uint32_t c) {
  std::vector<uint8_t> blob = base::Writer()
                                  .bytes(base::as_bytes("MMC1"))
                                  .u32_le(c)
                                  .u64_le(plain.size())
                                  .take();
  const std::vector<uint8_t> header = blob;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (uint64_t i = 0, at = 0; at < plain.size(); ++i, at += c) {
    const size_t s = std::min<size_t>(c, plain.size() - at);
    std::vector<uint8_t> aad = header;
    for (int b = 0; b < 8; ++b) aad.push_back(static_cast<uint8_t>(i >> (8 * b)));
    const auto nonce = base::random_bytes(12);
    std::vector<uint8_t> out(s + 16);
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data() + at, static_cast<int>(s));
    EVP_EncryptFinal_ex(ctx, out.data() + s, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + s);
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), out.begin(), out.end());
  }
  EVP_CIPHER_CTX_free(ctx);
  return blob;
}

struct ChunkedStory {
  std::vector<uint8_t> key = base::random_bytes(32);
  std::vector<uint8_t> blob = chunked_blob(key, base::random_bytes(10u << 20), 64 * 1024);
  std::span<const uint8_t, 32> key32() const { return std::span<const uint8_t, 32>(key.data(), 32); }
};
const ChunkedStory& story() {
  static ChunkedStory s;
  return s;
}

void BM_OpenChunkedStory10MiB(benchmark::State& state) {
  for (auto _ : state) {
    auto opened = mavo::crypto::open_chunked_media(story().key32(), story().blob);
    if (!opened) return state.SkipWithError("did not open");
    std::string url = "data:video/mp4;base64," + base::base64_encode(*opened);
    benchmark::DoNotOptimize(url.data());
  }
}
BENCHMARK(BM_OpenChunkedStory10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the time goes: the opening alone, without the data address.
void BM_OpenChunkedOnly10MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mavo::crypto::open_chunked_media(story().key32(), story().blob));
}
BENCHMARK(BM_OpenChunkedOnly10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
