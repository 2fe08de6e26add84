#pragma once
// A small W3C WebDriver client over HTTP (libcurl), enough to drive the program's page
// as a person would: find, click, type, press keys, read text, take screenshots.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavo::desktop::e2e {

template <typename T>
using Result = std::expected<T, std::string>;

// Keys of the protocol's private-use range.
namespace keys {
inline constexpr const char* kEnter = "\xee\x80\x87";      // U+E007
inline constexpr const char* kEscape = "\xee\x80\x8c";     // U+E00C
inline constexpr const char* kControl = "\xee\x80\x89";    // U+E009
inline constexpr const char* kBackspace = "\xee\x80\x83";  // U+E003
}  // namespace keys

struct Locator {
  std::string strategy;  // "css selector" or "xpath"
  std::string value;
  std::string describe() const { return strategy + " " + value; }
};
inline Locator css(std::string v) { return {"css selector", std::move(v)}; }
inline Locator xpath(std::string v) { return {"xpath", std::move(v)}; }
// A button whose visible text contains `text`.
inline Locator button(const std::string& text) {
  return xpath("//button[contains(normalize-space(.), '" + text + "')]");
}
// The input or text area of the field labelled `label`.
inline Locator field(const std::string& label) {
  return xpath("//label[span[contains(normalize-space(.), '" + label + "')]]//*[self::input or self::textarea]");
}

class WebDriver {
 public:
  // Talks to a driver already listening at `base` (http://127.0.0.1:PORT).
  explicit WebDriver(std::string base) : base_(std::move(base)) {}
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Waits for the driver to answer /status.
  Result<void> wait_ready(std::chrono::seconds limit);
  // Starts `program args...` through the driver and opens a session on its web view;
  // gives up early once `ended` says the program is gone.
  Result<void> new_session(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::seconds limit = std::chrono::seconds(300),
                           const std::function<bool()>& ended = {});
  Result<void> delete_session();

  // One raw command: method, path under the session (or absolute when it starts with
  // "/status"), body. Answers the "value" member.
  Result<nlohmann::json> command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nullptr);

  Result<std::vector<std::string>> find_all(const Locator& at);
  // The first displayed element at `at`, waiting up to `limit`.
  Result<std::string> wait_for(const Locator& at, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until nothing displayed is at `at`.
  Result<void> wait_gone(const Locator& at, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Polls `check` until it answers true.
  Result<void> wait_until(const std::string& what, const std::function<bool()>& check,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));

  Result<void> click(const std::string& element);
  Result<void> type(const std::string& element, const std::string& text);
  Result<void> clear(const std::string& element);
  Result<std::string> text(const std::string& element);
  Result<std::optional<std::string>> attribute(const std::string& element, const std::string& name);
  Result<bool> displayed(const std::string& element);
  Result<bool> enabled(const std::string& element);
  // Moves the pointer over the element's centre, as a person hovering it.
  Result<void> hover(const std::string& element);
  // Key chords through the actions API: each inner list is pressed together, in order.
  Result<void> press(const std::vector<std::string>& chord);
  // Reads the page (never calls the back end): the value of `return <expression>`.
  Result<nlohmann::json> read(const std::string& expression);

  // wait_for + click / type, the common case.
  Result<void> click(const Locator& at, std::chrono::milliseconds limit = std::chrono::seconds(30));
  Result<void> type(const Locator& at, const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Gives a file input the file at `path`, as a file picker would. The input may be
  // hidden behind its button: the protocol lets file inputs take keys without being shown.
  Result<void> choose_file(const Locator& input, const std::filesystem::path& path,
                           std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The page's whole visible text.
  Result<std::string> page_text();

  Result<void> screenshot(const std::filesystem::path& png);

 private:
  std::string base_;
  std::string session_;
};

}  // namespace mavo::desktop::e2e
