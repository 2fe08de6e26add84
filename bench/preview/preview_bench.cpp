// A link preview of a 1 MiB page served on 127.0.0.1, whole (page, scan, picture) and in
// its parts: the page fetch alone, the scan alone, the picture alone.
#include <benchmark/benchmark.h>

#include <string>

#include "fakes.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/core/fetch/link_preview.h"

namespace {

using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::run;
namespace core = mavo::core;

// Serves a generated page and picture from a fake server and times core's preview calls against
// them. The first call of site() builds the page, starts the server and permits the loopback
// address, so each fetching benchmark calls it before its loop and none of that is timed. A failed
// fetch marks the run as an error, while the two scan benchmarks read a page in memory and check
// nothing.
std::string one_mib_page() {
  std::string page = R"(<!DOCTYPE html><html><head><meta charset="utf-8"><title>Long read</title>
<meta property="og:title" content="A long article &amp; its pictures">
<meta property="og:description" content="Everything about rivers, in one page.">
<meta property="og:image" content="/lead.jpg"></head><body>)";
  const std::string para = "<p>Rivers carry water from the hills to the sea; <a href=\"/x\">more</a> &mdash; and back.</p>\n";
  while (page.size() + para.size() < core::kPreviewPageCap - 16) page += para;
  page += "</body></html>";
  // Pads to exactly the cap and cuts nothing: the loop stops at cap - 17 bytes or less and the
  // closing tags take 14, so at most cap - 3 are filled here. BM_PageFetch1MiB counts any other
  // size as a failure.
  page.resize(core::kPreviewPageCap, ' ');
  return page;
}

struct Site {
  // page and picture stand before server because the handler reads them through this: members are
  // built in this order and destroyed in reverse, so both outlive the server.
  std::string page = one_mib_page();
  std::string picture = std::string(48 * 1024, '\xAB');
  FakeHttpServer server{[this](const mavo::test::SeenRequest& r) -> CannedResponse {
    if (r.target == "/lead.jpg") return {200, picture, {{"Content-Type", "image/jpeg"}}};
    return {200, page, {{"Content-Type", "text/html; charset=utf-8"}}};
  }};
  Site() { core::allow_addresses_for_tests({boost::asio::ip::make_address("127.0.0.1")}); }
};

Site& site() {
  static Site s;
  return s;
}

void BM_LinkPreview1MiB(benchmark::State& state) {
  const std::string url = site().server.url() + "/article";
  for (auto _ : state) {
    auto card = run(core::link_preview(url, std::nullopt));
    if (!card || (*card)["image"].get<std::string>().empty()) state.SkipWithError("no card");
    benchmark::DoNotOptimize(card);
  }
}
BENCHMARK(BM_LinkPreview1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageFetch1MiB(benchmark::State& state) {
  const std::string url = site().server.url() + "/article";
  for (auto _ : state) {
    auto text = run(core::preview_get_text(url, std::nullopt, core::kPreviewPageCap));
    if (!text || text->size() != core::kPreviewPageCap) state.SkipWithError("no page");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PageFetch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PageScan1MiB(benchmark::State& state) {
  const std::string& page = site().page;
  for (auto _ : state) {
    auto meta = core::read_page_meta(page);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_PageScan1MiB)->Unit(benchmark::kMillisecond);

// 1 MiB of meta tags that no ">" closes: each runs to the end of the page.
void BM_PageScanUnclosedTags(benchmark::State& state) {
  // Whole tags of 52 bytes are added until the cap is reached, so the page can run up to 51 bytes
  // over it.
  std::string page;
  while (page.size() < core::kPreviewPageCap) page += R"(<meta property="og:titlex" name='og:title' content=")";
  for (auto _ : state) {
    auto meta = core::read_page_meta(page);
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_PageScanUnclosedTags)->Unit(benchmark::kMillisecond);

void BM_PictureFetch48KiB(benchmark::State& state) {
  const std::string url = site().server.url() + "/lead.jpg";
  for (auto _ : state) {
    auto data = run(core::preview_fetch_image_base64(url, std::nullopt));
    if (!data) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_PictureFetch48KiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
