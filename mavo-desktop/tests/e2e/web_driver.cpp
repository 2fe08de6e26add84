/*
 * Turns page actions into JSON requests to a WebDriver server and hands every failure back as a
 * text error. The order is wait_ready, then new_session, which stores the session id; until then
 * command() refuses with "no session". Page calls go through command(), which builds the session
 * URL and unwraps the reply's "value", while http() does the transfer. Waiting is done by polling:
 * wait_for, wait_gone and choose_file all run their searches inside wait_until. Element ids are
 * plain strings that the server gave out earlier.
 */
#include "web_driver.h"

#include <curl/curl.h>

#include <fstream>
#include <thread>

#include "base/encoding.h"

namespace mavo::desktop::e2e {
namespace {

using namespace std::chrono_literals;

// libcurl may call this several times for one reply, so the data is appended. Returning anything
// other than size * n would make curl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct Reply {
  long status = 0;
  std::string body;
};

// Asked while a request waits; true ends the wait.
using GiveUp = std::function<bool()>;

// A non-zero return makes curl stop the transfer, and http() then reports it as an error.
int progress(void* give_up, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const GiveUp*>(give_up))() ? 1 : 0;
}

// Only a failed transfer is an error here. A reply with status 404 or 500 still comes back as a
// Reply, so callers check the status themselves.
Result<Reply> http(const std::string& method, const std::string& url, const std::string& body, long timeout_s = 60,
                   const GiveUp& give_up = {}) {
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected("curl_easy_init failed");
  Reply reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  // The "*" turns off proxies for every host, including those set in the environment, so requests
  // go straight to the driver.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Whole seconds for the entire transfer, connecting included; curl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
  if (give_up) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    // curl keeps only the pointer, which stays valid because the transfer ends before this
    // function returns. The callback is not called at all unless NOPROGRESS is set to 0.
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &give_up);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  if (method != "GET") {
    // curl does not copy these bytes, so body must outlive the transfer. CUSTOMREQUEST changes
    // only the verb, so a DELETE carries a body as well, possibly an empty one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The header list is in use until the transfer is over, so it is freed only now.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return std::unexpected(method + " " + url + ": " + curl_easy_strerror(rc));
  return reply;
}

// The protocol's fixed key of an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Takes the string of the first member, so {"element-...": "abc"} gives "abc". Anything of another
// shape gives an empty string.
std::string element_of(const nlohmann::json& ref) {
  // The reference is an object with one member under the protocol's fixed key.
  if (ref.is_object() && !ref.empty() && ref.begin()->is_string()) return ref.begin()->get<std::string>();
  return {};
}

}  // namespace

// A destructor has nobody to report to, so the result is dropped. After an explicit delete_session
// this sends nothing.
WebDriver::~WebDriver() { (void)delete_session(); }

// A refused connection and a status other than 200 both mean "not yet", and the latest of them
// ends up in the error. The limit is checked only between requests, so one slow request can
// overrun it.
Result<void> WebDriver::wait_ready(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < end) {
    auto r = http("GET", base_ + "/status", "");
    if (r && r->status == 200) return {};
    last = r ? r->body : r.error();
    std::this_thread::sleep_for(100ms);
  }
  return std::unexpected("the driver did not start: " + last);
}

Result<void> WebDriver::new_session(const std::string& program, const std::vector<std::string>& args,
                                    std::chrono::seconds limit, const std::function<bool()>& ended) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", args}}}}}}}};
  // The driver launches the program, under the sanitizers in a test build: give it time.
  auto r = http("POST", base_ + "/session", caps.dump(), static_cast<long>(limit.count()), ended);
  // The driver waits for a program that ended as if it were still starting.
  if (!r && ended && ended()) return std::unexpected("the program ended before its session began");
  if (!r) return std::unexpected(r.error());
  auto answer = nlohmann::json::parse(r->body, nullptr, false);
  // Parsing without exceptions yields a discarded value on bad JSON, and contains() is false for
  // anything but an object, so malformed replies land in this branch instead of throwing.
  if (r->status != 200 || !answer.contains("value") || !answer["value"].contains("sessionId")) {
    return std::unexpected("new session: " + r->body);
  }
  session_ = answer["value"]["sessionId"].get<std::string>();
  return {};
}

Result<void> WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto r = http("DELETE", base_ + "/session/" + session_, "");
  // Cleared whether or not the request worked, so a failed delete is not tried again and a second
  // call succeeds at once.
  session_.clear();
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<nlohmann::json> WebDriver::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
  if (session_.empty()) return std::unexpected("no session");
  // A POST must carry a JSON object even when it has no parameters, so click and clear send "{}".
  std::string payload = body.is_null() ? (method == "GET" ? "" : "{}") : body.dump();
  auto r = http(method, base_ + "/session/" + session_ + path, payload);
  if (!r) return std::unexpected(r.error());
  auto answer = nlohmann::json::parse(r->body, nullptr, false);
  // The member must be present but may be null: {"value": null} is the normal success reply of a
  // command with nothing to return.
  if (!answer.is_object() || !answer.contains("value")) return std::unexpected(method + " " + path + ": " + r->body);
  const auto& value = answer["value"];
  if (r->status != 200) {
    // The protocol puts an error's code and explanation in "value", giving for example "POST
    // /elements: invalid selector: ...".
    std::string error = value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : r->body;
    return std::unexpected(method + " " + path + ": " + error);
  }
  return value;
}

// No match is a success with an empty list, not an error; the waits below depend on that
// difference.
Result<std::vector<std::string>> WebDriver::find_all(const Locator& at) {
  auto r = command("POST", "/elements", {{"using", at.strategy}, {"value", at.value}});
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> out;
  for (const auto& ref : *r) out.push_back(element_of(ref));
  return out;
}

// The deadline is checked after the check itself, so even a limit of 0 tries once. With 300 ms and
// a quick check, tries fall at about 0, 150 and 300 ms.
Result<void> WebDriver::wait_until(const std::string& what, const std::function<bool()>& check,
                                   std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (check()) return {};
    if (std::chrono::steady_clock::now() >= end) return std::unexpected("timed out waiting for " + what);
    std::this_thread::sleep_for(150ms);
  }
}

Result<std::string> WebDriver::wait_for(const Locator& at, std::chrono::milliseconds limit) {
  std::string found, last;
  auto ok = wait_until(
      at.describe(),
      [&] {
        auto all = find_all(at);
        if (!all) {
          // Kept so that a timeout can say why searching failed. A later search that works does
          // not reset it.
          last = all.error();
          return false;
        }
        for (const auto& id : *all) {
          // An error here counts as not shown, so an element the page replaced since the search is
          // skipped and the next round searches afresh.
          if (auto shown = displayed(id); shown && *shown) {
            found = id;
            return true;
          }
        }
        return false;
      },
      limit);
  if (!ok) return std::unexpected(ok.error() + (last.empty() ? "" : " (" + last + ")"));
  return found;
}

Result<void> WebDriver::wait_gone(const Locator& at, std::chrono::milliseconds limit) {
  return wait_until(
      "no " + at.describe(),
      [&] {
        auto all = find_all(at);
        // A failed search proves nothing about absence, so polling goes on.
        if (!all) return false;
        for (const auto& id : *all) {
          // An element that vanished after the search makes displayed() fail, which rightly does
          // not hold up the wait.
          if (auto shown = displayed(id); shown && *shown) return false;
        }
        return true;
      },
      limit);
}

Result<void> WebDriver::click(const std::string& element) {
  auto r = command("POST", "/element/" + element + "/click");
  if (!r) return std::unexpected(r.error());
  return {};
}

// The keys go in after any text already there; call clear first to replace it.
Result<void> WebDriver::type(const std::string& element, const std::string& text) {
  auto r = command("POST", "/element/" + element + "/value", {{"text", text}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> WebDriver::clear(const std::string& element) {
  auto r = command("POST", "/element/" + element + "/clear");
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<std::string> WebDriver::text(const std::string& element) {
  auto r = command("GET", "/element/" + element + "/text");
  if (!r) return std::unexpected(r.error());
  return r->is_string() ? r->get<std::string>() : std::string();
}

// Three outcomes stay apart: an error, no value for a missing attribute (the reply is null), and a
// string, which may be empty.
Result<std::optional<std::string>> WebDriver::attribute(const std::string& element, const std::string& name) {
  auto r = command("GET", "/element/" + element + "/attribute/" + name);
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(r->get<std::string>());
}

Result<bool> WebDriver::displayed(const std::string& element) {
  auto r = command("GET", "/element/" + element + "/displayed");
  if (!r) return std::unexpected(r.error());
  return r->is_boolean() && r->get<bool>();
}

Result<bool> WebDriver::enabled(const std::string& element) {
  auto r = command("GET", "/element/" + element + "/enabled");
  if (!r) return std::unexpected(r.error());
  return r->is_boolean() && r->get<bool>();
}

// Keys go down in order and come up in reverse: {kControl, "a"} gives Control down, a down, a up,
// Control up. The closing DELETE resets the driver's input state, and its result does not affect
// the outcome.
Result<void> WebDriver::press(const std::vector<std::string>& chord) {
  nlohmann::json steps = nlohmann::json::array();
  for (const auto& k : chord) steps.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) steps.push_back({{"type", "keyUp"}, {"value", *it}});
  nlohmann::json body = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}};
  auto r = command("POST", "/actions", body);
  if (!r) return std::unexpected(r.error());
  (void)command("DELETE", "/actions");
  return {};
}

Result<void> WebDriver::hover(const std::string& element) {
  nlohmann::json ref = {{kElementKey, element}};
  // Offsets count from the centre of the origin element, so 0, 0 is its middle; duration 0 jumps
  // there. Nothing moves the pointer away afterwards.
  nlohmann::json move = {{"type", "pointerMove"}, {"duration", 0}, {"origin", ref}, {"x", 0}, {"y", 0}};
  nlohmann::json body = {{"actions", {{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                       {"actions", {move}}}}}};
  auto r = command("POST", "/actions", body);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The text must be a single expression, since "document.title" is run as "return document.title;".
// An undefined result arrives as null.
Result<nlohmann::json> WebDriver::read(const std::string& expression) {
  return command("POST", "/execute/sync", {{"script", "return " + expression + ";"}, {"args", nlohmann::json::array()}});
}

// Each of the two waits gets the full limit, so the default can take about 60 seconds in all. The
// second wait keeps to the element found by the first.
Result<void> WebDriver::click(const Locator& at, std::chrono::milliseconds limit) {
  auto el = wait_for(at, limit);
  if (!el) return std::unexpected(el.error());
  // A control may still be disabled while the page finishes a call.
  auto ready = wait_until("enabled " + at.describe(), [&] { return enabled(*el).value_or(false); }, limit);
  if (!ready) return ready;
  return click(*el);
}

Result<void> WebDriver::type(const Locator& at, const std::string& text, std::chrono::milliseconds limit) {
  auto el = wait_for(at, limit);
  if (!el) return std::unexpected(el.error());
  return type(*el, text);
}

Result<void> WebDriver::choose_file(const Locator& input, const std::filesystem::path& path,
                                    std::chrono::milliseconds limit) {
  std::string found;
  auto present = wait_until(
      input.describe(),
      [&] {
        auto all = find_all(input);
        // Presence is enough here; wait_for would time out on a hidden input.
        if (!all || all->empty()) return false;
        found = all->front();
        return true;
      },
      limit);
  if (!present) return present;
  // Sending keys to a file input selects the file they name, so the path must be one the driver
  // can find.
  return type(found, path.string());
}

Result<std::string> WebDriver::page_text() {
  auto body = wait_for(css("body"), 5s);
  if (!body) return std::unexpected(body.error());
  return text(*body);
}

Result<void> WebDriver::screenshot(const std::filesystem::path& png) {
  auto r = command("GET", "/screenshot");
  if (!r) return std::unexpected(r.error());
  if (!r->is_string()) return std::unexpected("screenshot: no image");
  auto bytes = base::base64_decode(r->get<std::string>());
  if (!bytes) return std::unexpected("screenshot: not Base64");
  // Opening the stream creates the file but not its directories.
  std::filesystem::create_directories(png.parent_path());
  std::ofstream out(png, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // A failed open also leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) return std::unexpected("screenshot: cannot write " + png.string());
  return {};
}

}  // namespace mavo::desktop::e2e
