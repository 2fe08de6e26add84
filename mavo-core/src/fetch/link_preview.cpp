/*
 * Builds link preview cards and GIF search results as JSON, with images embedded as data URLs.
 * link_preview downloads a page, cleans its UTF-8, has read_page_meta pull out title, description
 * and image address, then fetches the image. Searches run on a lower-case copy of the page while
 * values are cut from the page itself, so the two must agree byte for byte in their offsets.
 * gif_search reads a JSON answer instead and fetches a small picture for each result. Page, search
 * and image requests all go out through the preview fetch functions, so an address named by a page
 * or by the service is checked there too.
 */
#include "mavo/core/fetch/link_preview.h"

#include <curl/curl.h>

#include <charconv>

#include "event/utf8.h"
#include "mavo/core/transport/relay_request.h"

namespace mavo::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Keeps the length and the place of each byte, which lets an offset found in the result be used in
// the original text. A conversion that changed lengths would break the tag scan.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `from` must not be empty, or the position would stop advancing. Inserted text is not searched
// again within the call: replacing "aa" by "b" in "aaa" gives "ba".
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  text = std::move(out);
}

// An absolute URL, or `ref` resolved against `base`; nothing when neither parses.
std::optional<std::string> resolve_image(const std::string& ref, const std::string& base) {
  auto get = [](CURLU* u) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  };
  // `ref` is tried alone first, which fails for a relative one. The handle then takes `base`, and
  // setting `ref` again resolves it: /i.png on a page a.example/p/q gives a.example/i.png. Other
  // schemes can pass here; preview_fetch refuses them later.
  std::optional<std::string> result;
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  if (curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    result = get(u);
  } else if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
             curl_url_set(u, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    result = get(u);
  }
  curl_url_cleanup(u);
  return result;
}

// The order of the keys decides, not the order in the page: og:title near the end wins over
// twitter:title at the top. A tag found with empty content counts as found and ends the search.
std::optional<std::string> first_meta(std::string_view page, std::string_view lower,
                                      std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto v = scan_meta_tags(page, lower, key)) return v;
  return std::nullopt;
}

}  // namespace

// `lower_tag` must be the lower-case copy of `tag`, and `name` must be in lower case. Double
// quotes are tried before single ones. For <meta Name='A'> the pattern name=' is found at 6, the
// value starts at 12, the closing quote is at 13, and the result is "A" in its original case.
std::optional<std::string> extract_attribute(std::string_view lower_tag, std::string_view tag, std::string_view name) {
  for (char quote : {'"', '\''}) {
    std::string pattern = std::string(name) + "=" + quote;
    size_t at = lower_tag.find(pattern);
    if (at == std::string_view::npos) continue;
    size_t start = at + pattern.size();
    size_t end = tag.find(quote, start);
    if (end == std::string_view::npos) continue;
    return std::string(tag.substr(start, end - start));
  }
  return std::nullopt;
}

// Entities outside the table stay in the text as they are.
std::string decode_html_entities(std::string text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"},
      {"&apos;", "'"}, {"&lt;", "<"},   {"&gt;", ">"},  {"&nbsp;", " "}};
  for (auto [from, to] : kEntities) replace_all(text, from, to);
  return text;
}

namespace {

// The first place of `pattern` at or after a position, for positions that only grow (the
// tags of one scan): a place found is kept until the position passes it, so a page of
// many tags without ">" (each running to the end) is still read once per pattern.
class Finder {
 public:
  Finder(std::string_view text, std::string pattern) : text_(text), pattern_(std::move(pattern)) {}
  // Positions must not go down between calls: with a match kept at 120, a call for 5 would still
  // return 120. Once nothing is found, that answer is kept too and the text is not searched again.
  size_t from(size_t at) {
    if (!known_ || (found_ != std::string_view::npos && found_ < at)) {
      found_ = text_.find(pattern_, at);
      known_ = true;
    }
    return found_;
  }
  size_t size() const { return pattern_.size(); }

 private:
  std::string_view text_;
  std::string pattern_;
  size_t found_ = 0;
  bool known_ = false;
};

// One attribute as `extract_attribute` reads it, over the tag [start, end) of the page.
// Each finder is asked at growing positions only, so each attribute has its own.
struct AttributeFinder {
  AttributeFinder(std::string_view page, std::string_view lower, const std::string& name)
      : pattern{Finder(lower, name + "=\""), Finder(lower, name + "='")}, quote{Finder(page, "\""), Finder(page, "'")} {}
  Finder pattern[2];
  Finder quote[2];
  // The value's place in the page, or nothing.
  std::optional<std::pair<size_t, size_t>> in(size_t start, size_t end) {
    // Double quotes come first, as in extract_attribute. A match beyond `end` belongs to a later
    // tag, so it is skipped here but stays in the finder for that tag. The closing quote must also
    // lie before `end`.
    for (int i = 0; i < 2; ++i) {
      size_t at = pattern[i].from(start);
      if (at == std::string_view::npos || at + pattern[i].size() > end) continue;
      size_t value = at + pattern[i].size();
      size_t close = quote[i].from(value);
      if (close == std::string_view::npos || close >= end) continue;
      return std::pair(value, close);
    }
    return std::nullopt;
  }
};

}  // namespace

// `lower` must be the lower-case copy of `page`. Gives the content of the first tag whose property
// or name equals `key` regardless of case; a matching tag without a content value is passed over
// and the scan goes on.
std::optional<std::string> scan_meta_tags(std::string_view page, std::string_view lower, std::string_view key) {
  Finder tag_start(lower, "<meta"), gt(page, ">");
  AttributeFinder property(page, lower, "property"), name(page, lower, "name"), content(page, lower, "content");
  const std::string lower_key = lower_ascii(key);
  for (size_t at = tag_start.from(0); at != std::string_view::npos; at = tag_start.from(at + 1)) {
    size_t end = gt.from(at);
    // A tag that is never closed runs to the end of the page.
    if (end == std::string_view::npos) end = page.size();
    auto which = property.in(at, end);
    // The name attribute counts just when the tag has no property value; a property that differs
    // from the key is not made up for by a matching name.
    if (!which) which = name.in(at, end);
    // The lengths must agree, so a search for og:title (8) does not stop at og:title:alt (12).
    if (!which || which->second - which->first != key.size()) continue;
    if (lower.substr(which->first, key.size()) != lower_key) continue;
    auto value = content.in(at, end);
    if (!value) continue;
    return decode_html_entities(trim(page.substr(value->first, value->second - value->first)));
  }
  return std::nullopt;
}

PageMeta read_page_meta(std::string_view page) {
  const std::string lower = lower_ascii(page);
  PageMeta m;
  if (auto t = first_meta(page, lower, {"og:title", "twitter:title"})) {
    m.title = std::move(*t);
  } else if (size_t open = lower.find("<title"); open != std::string::npos) {
    size_t gt = page.find('>', open);
    // Without a ">" there is no title text, and npos is passed on so that gt + 1 is not computed
    // from it. In <title>Hi</title>, gt is 6 and close is 9, so two characters are taken from 7.
    size_t close = gt == std::string_view::npos ? gt : lower.find("</title>", gt + 1);
    if (close != std::string::npos) m.title = decode_html_entities(trim(page.substr(gt + 1, close - gt - 1)));
  }
  m.description = first_meta(page, lower, {"og:description", "twitter:description", "description"}).value_or("");
  m.image = first_meta(page, lower, {"og:image", "twitter:image"}).value_or("");
  return m;
}

std::string preview_domain(std::string_view url) {
  for (std::string_view prefix : {"https://", "http://", "www."})
    while (url.starts_with(prefix)) url.remove_prefix(prefix.size());
  return std::string(url.substr(0, url.find('/')));
}

// Gives nullopt when the page cannot be had, is not text, or has neither title nor description. A
// failed image does not cost the card: its "image" is then an empty string.
asio::awaitable<std::optional<json>> link_preview(std::string url, std::optional<ProxyConfig> proxy) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) co_return std::nullopt;
  FetchRules rules;
  rules.headers = {{"accept-language", "en;q=0.9"}};
  // An error page may still carry a usable title, so its status does not rule it out.
  rules.any_status = true;
  rules.max_body = kPreviewPageCap;
  auto resp = co_await preview_fetch(url, proxy, std::move(rules));
  if (!resp) co_return std::nullopt;
  const std::string* raw = resp->header("content-type");
  const std::string type = raw && printable_or_tab(*raw) ? lower_ascii(*raw) : std::string();
  // A missing or unprintable content type leaves `type` empty, and the body is then read as a
  // page.
  if (!type.empty() && type.find("html") == std::string::npos && type.find("text") == std::string::npos) {
    co_return std::nullopt;
  }
  std::string page = utf8_lossy_sequences(std::string_view(reinterpret_cast<const char*>(resp->body.data()), resp->body.size()));
  resp->body = {};
  PageMeta meta = read_page_meta(page);
  page = {};
  // Trimmed again because decoding comes after the first trim: a title of just &nbsp; turns into a
  // blank there.
  if (trim(meta.title).empty() && trim(meta.description).empty()) co_return std::nullopt;
  std::string image;
  if (!trim(meta.image).empty()) {
    if (auto target = resolve_image(meta.image, url)) {
      auto data = co_await preview_fetch_image_base64(*target, proxy);
      if (data) image = std::move(*data);
    }
  }
  json card = json::object();
  card["url"] = url;
  card["title"] = std::move(meta.title);
  card["description"] = std::move(meta.description);
  card["image"] = std::move(image);
  card["domain"] = preview_domain(url);
  co_return card;
}

// Reads a size given as a decimal string and returns 0 for anything else. "200" and "+200" give
// 200; "++2", "200px", "4294967296" (one past the range) and a JSON number give 0.
uint32_t gif_dimension(const json& value) {
  if (!value.is_string()) return 0;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') return 0;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc{} && end == s.data() + s.size() ? n : 0;
}

// Failures give an empty array, not an error. A blank query or an empty key returns before a
// request is made.
asio::awaitable<json> gif_search(GifService service, std::string query, std::optional<ProxyConfig> proxy) {
  json out = json::array();
  if (service.api_key.empty() || trim(query).empty()) co_return out;
  const std::string url = service.origin + "/v1/gifs/search?" +
                          form_query({{"q", query}, {"api_key", service.api_key}, {"limit", "24"}, {"rating", "pg-13"}});
  auto text = co_await preview_get_text(url, proxy, kGifSearchCap);
  if (!text) co_return out;
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object() test
  // below catches.
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) co_return out;
  const json& data = doc["data"];
  // The limit counts the entries looked at, not those kept, so skipped ones leave fewer than
  // kGifResults in the answer.
  for (size_t i = 0; i < data.size() && i < kGifResults; ++i) {
    const json& e = data[i];
    if (!e.is_object()) continue;
    std::string id = e.contains("id") && e["id"].is_string() ? e["id"].get<std::string>() : std::string();
    auto images = e.find("images");
    if (images == e.end() || !images->is_object()) continue;
    auto small = images->find("fixed_width_small");
    auto original = images->find("original");
    if (small == images->end() || !small->is_object() || original == images->end() || !original->is_object()) continue;
    auto small_url = small->find("url"), full_url = original->find("url");
    if (small_url == small->end() || !small_url->is_string() || full_url == original->end() || !full_url->is_string()) {
      continue;
    }
    // `original` points into const JSON, where operator[] must not be used with a missing key,
    // hence contains() first.
    const uint32_t width = original->contains("width") ? gif_dimension((*original)["width"]) : 0;
    const uint32_t height = original->contains("height") ? gif_dimension((*original)["height"]) : 0;
    std::string small_address = small_url->get<std::string>();
    // Pictures are fetched one after another, and an entry whose picture fails is left out. The
    // full-size address is passed on without being fetched.
    auto preview = co_await preview_fetch_image_base64(std::move(small_address), proxy);
    if (!preview) continue;
    json entry = json::object();
    entry["id"] = std::move(id);
    entry["preview"] = std::move(*preview);
    entry["fullUrl"] = full_url->get<std::string>();
    entry["width"] = width;
    entry["height"] = height;
    out.push_back(std::move(entry));
  }
  co_return out;
}

}  // namespace mavo::core
