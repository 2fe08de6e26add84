#pragma once
// Preview cards of links in messages and the GIF search, both read only through the
// guarded fetch. Every failure of an outside site ends in no card or no entry.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mavo/core/fetch/guarded_fetch.h"

namespace mavo::core {

inline constexpr size_t kPreviewPageCap = 1024 * 1024;
inline constexpr size_t kGifSearchCap = 512 * 1024;
inline constexpr size_t kGifFetchCap = 12 * 1024 * 1024;
inline constexpr size_t kGifResults = 24;

// The small scanner over a page: `lower` is `page` with A-Z lower-cased, so positions agree.
std::optional<std::string> scan_meta_tags(std::string_view page, std::string_view lower, std::string_view key);
std::optional<std::string> extract_attribute(std::string_view lower_tag, std::string_view tag, std::string_view name);
std::string decode_html_entities(std::string text);
// The card's fields from a page's text (no picture fetched): title, description, image address.
struct PageMeta {
  std::string title, description, image;
};
PageMeta read_page_meta(std::string_view page);
// The site part of a link: the leading "https://", "http://" and "www." dropped, up to the first "/".
std::string preview_domain(std::string_view url);

// {"url", "title", "description", "image", "domain"}, or nothing.
boost::asio::awaitable<std::optional<nlohmann::json>> link_preview(std::string url, std::optional<ProxyConfig> proxy);

struct GifService {
  std::string origin;   // such as "https://api.giphy.com"
  std::string api_key;  // empty: no search is made
};
// The entries {"id", "preview", "fullUrl", "width", "height"}; [] when nothing can be shown.
boost::asio::awaitable<nlohmann::json> gif_search(GifService service, std::string query,
                                                  std::optional<ProxyConfig> proxy);
// The service's width and height texts: an unsigned 32-bit decimal, or 0.
uint32_t gif_dimension(const nlohmann::json& value);

}  // namespace mavo::core
