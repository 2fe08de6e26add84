/*
 * Obtains, checks and orders the list of channels that the connection search walks through. A list
 * is downloaded from the relay or a bootstrap host and must carry a valid Ed25519 signature; its
 * revision is then compared with the one saved on disk, and its channels are merged with the
 * built-in list. Two small files in the data folder hold state between runs: the highest revision
 * accepted and the id of the channel that last worked. Fetching does not touch the saved revision,
 * so a caller has to pass the body to accept_channel_bundle before using it for candidates.
 */
#include "mavo/core/connect/channels.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "decimal.h"
#include "event/utf8.h"
#include "mavo/core/event/json_reader.h"
#include "mavo/core/log.h"
#include "mavo/core/transport/url.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::core {
namespace {

using Type = JsonValue::Type;
using ReadError = std::unexpected<std::string>;

constexpr size_t kMaxChannelListBytes = 4 * 1024 * 1024;

// Converts recursively, so depth follows the nesting of the input. Duplicate keys inside nested
// objects are not refused here: the later one overwrites the earlier.
nlohmann::json to_json(const JsonValue& v) {
  switch (v.type) {
    case Type::Null: return nullptr;
    case Type::Bool: return v.boolean;
    case Type::Uint: return v.uint;
    case Type::Int: return v.sint;
    case Type::Float: return v.real;
    case Type::String: return v.string;
    case Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, m] : v.members) out[k] = to_json(m);
      return out;
    }
  }
  return nullptr;
}

// Looks at the direct members only. The set holds views into the object's own keys, which is
// enough because it does not outlive the call.
bool has_duplicates(const JsonValue& object) {
  std::set<std::string_view> seen;
  for (const auto& [k, v] : object.members)
    if (!seen.insert(k).second) return true;
  return false;
}

// Returns the first match; the callers here have already refused duplicates, so it is the sole
// one. The pointer is valid as long as the object is.
const JsonValue* member(const JsonValue& object, std::string_view name) {
  for (const auto& [k, v] : object.members)
    if (k == name) return &v;
  return nullptr;
}

// Strict about the members it knows and silent about others, which are ignored. A null "label" or
// "socksPort" counts as absent, while a null "priority" is an error.
std::expected<Channel, std::string> read_channel(const JsonValue& v) {
  if (v.type != Type::Object) return ReadError("a channel is not an object");
  if (has_duplicates(v)) return ReadError("a channel member is given twice");
  Channel c;
  const JsonValue* id = member(v, "id");
  const JsonValue* kind = member(v, "kind");
  if (!id || id->type != Type::String) return ReadError("a channel without a text \"id\"");
  if (!kind || kind->type != Type::String) return ReadError("a channel without a text \"kind\"");
  c.id = id->string;
  c.kind = kind->string;
  if (const JsonValue* label = member(v, "label"); label && label->type != Type::Null) {
    if (label->type != Type::String) return ReadError("\"label\" is not a text");
    c.label = label->string;
  }
  if (const JsonValue* p = member(v, "priority")) {
    if (p->type == Type::Int) {
      c.priority = p->sint;
    } else if (p->type == Type::Uint && p->uint <= static_cast<uint64_t>(INT64_MAX)) {
      c.priority = static_cast<int64_t>(p->uint);
    } else {
      return ReadError("\"priority\" is not a signed 64-bit integer");
    }
  }
  if (const JsonValue* port = member(v, "socksPort"); port && port->type != Type::Null) {
    if (port->type != Type::Uint || port->uint > 65535) return ReadError("\"socksPort\" is not a port");
    c.socks_port = static_cast<uint16_t>(port->uint);
  }
  if (const JsonValue* sb = member(v, "singbox")) c.singbox = to_json(*sb);
  return c;
}

// An empty file gives an empty string, not nullopt: copying nothing sets the fail bit on `s`, and
// the check looks at `in`.
std::optional<std::string> read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

void write_file_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits the variable at commas, trims each entry and drops empty ones, so "a, ,b" gives "a" and
// "b". An unset variable or one that is not valid UTF-8 gives no hosts.
std::vector<std::string> bootstrap_hosts() {
  std::vector<std::string> out;
  const char* raw = std::getenv("MAVO_BOOTSTRAP_HOSTS");
  if (!raw || utf8_error_at(raw)) return out;
  std::string_view rest(raw);
  for (;;) {
    size_t cut = rest.find(',');
    std::string entry = trim_unicode(rest.substr(0, cut));
    if (!entry.empty()) out.push_back(std::move(entry));
    // The last entry has no comma after it and has been added by now, so the test comes after the
    // push.
    if (cut == std::string_view::npos) return out;
    rest.remove_prefix(cut + 1);
  }
}

// The signature covers the body bytes exactly as received, so it has to be checked before any text
// conversion.
bool signature_verifies(const ConnectHandle& app, std::string_view signature, base::BytesView body) {
  if (signature.empty()) return false;
  auto sig = base::base64_decode(signature);
  if (!sig) return false;
  return crypto::verify_ed25519(app.channels_key, body, *sig).has_value();
}

}  // namespace

std::array<uint8_t, 32> default_channels_key() {
  std::array<uint8_t, 32> key{};
  auto bytes = base::hex_decode(MAVO_CHANNELS_PUBLIC_KEY);
  // The length test keeps the copy inside the 32-byte array.
  if (bytes && bytes->size() == key.size()) std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// One bad channel fails the whole list, so a caller never gets a partial one. Missing "rev" or
// "channels" members are allowed and leave the fields at their defaults.
std::expected<Bundle, std::string> read_bundle(std::string_view text) {
  JsonReader reader(text);
  JsonValue root;
  if (auto r = reader.read_value(root); !r) return ReadError(r.error());
  if (auto r = reader.finish(); !r) return ReadError(r.error());
  if (root.type != Type::Object) return ReadError("the list is not an object");
  if (has_duplicates(root)) return ReadError("a list member is given twice");
  Bundle b;
  if (const JsonValue* rev = member(root, "rev")) {
    if (rev->type != Type::Uint) return ReadError("\"rev\" is not an unsigned 64-bit integer");
    b.rev = rev->uint;
  }
  if (const JsonValue* channels = member(root, "channels")) {
    if (channels->type != Type::Array) return ReadError("\"channels\" is not an array");
    for (const auto& item : channels->items) {
      auto c = read_channel(item);
      if (!c) return ReadError(c.error());
      b.channels.push_back(std::move(*c));
    }
  }
  return b;
}

// Text that is not a decimal number counts as revision 0, so a damaged revision file does not stop
// the search.
uint64_t parse_channel_rev(std::string_view text) {
  return detail::parse_decimal(trim_unicode(text)).value_or(0);
}

// Tries the relay first, then the bootstrap hosts in their given order, and returns the first list
// whose signature verifies. An error describes only the last host tried.
boost::asio::awaitable<std::expected<FetchedBundle, std::string>> fetch_channel_bundle(
    const RelayState& relay, const ProxyState& proxy, const ConnectHandle& app) {
  std::vector<std::string> hosts = {relay_base_url(relay)};
  for (auto& h : bootstrap_hosts()) hosts.push_back(std::move(h));
  auto client = build_http_client(proxy);
  std::string last_error = "no host";
  for (const auto& host : hosts) {
    HttpRequest req = http_get(trim_trailing_slashes(host) + std::string(kChannelsRoute));
    req.timeout = std::chrono::seconds(6);
    // A host that sends without end cannot fill memory; a cut list never verifies.
    req.max_body = kMaxChannelListBytes;
    auto resp = co_await client->send(std::move(req));
    if (!resp) {
      last_error = resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last_error = "status " + status_line(resp->status);
      continue;
    }
    const std::string* sig = resp->header(kChannelsSigHeader);
    // A missing or unprintable header becomes an empty signature, which signature_verifies
    // refuses.
    std::string signature = sig && printable_or_tab(*sig) ? *sig : std::string();
    if (!signature_verifies(app, signature, resp->body)) {
      last_error = "channel list signature does not verify";
      continue;
    }
    std::string body(resp->body.begin(), resp->body.end());
    // Replacing invalid UTF-8 may change bytes, so the returned body need not match the signature
    // any more.
    co_return FetchedBundle{utf8_lossy_sequences(body), std::move(signature)};
  }
  co_return std::unexpected("channel discovery failed on all hosts: " + last_error);
}

// A signature says nothing about age, since an older list still verifies; the revision decides
// that. With 7 saved, revision 6 is refused, 7 is accepted without a write, and 8 is accepted and
// saved. A body that cannot be parsed counts as revision 0.
bool accept_channel_bundle(const ConnectHandle& app, std::string_view body) {
  auto bundle = read_bundle(body);
  uint64_t rev = bundle ? bundle->rev : 0;
  auto path = data_file_path(app, "channel-rev");
  uint64_t last = 0;
  if (path) {
    if (auto text = read_file_text(*path)) last = parse_channel_rev(*text);
  }
  if (rev < last) {
    log_line(LogLevel::Warn, "autoconnect", "stale channel bundle rejected (rollback)");
    return false;
  }
  if (rev > last && path) write_file_text(*path, std::to_string(rev));
  return true;
}

std::vector<Channel> channel_candidates(const ConnectHandle& app, const std::optional<std::string>& accepted) {
  std::vector<Channel> out;
  std::set<std::string> ids;
  std::vector<std::string_view> sources;
  if (accepted) sources.push_back(*accepted);
  // The built-in list comes second, so on an equal id the accepted list's entry wins.
  sources.push_back(kBuiltInBundle);
  for (auto source : sources) {
    auto bundle = read_bundle(source);
    if (!bundle) continue;
    for (auto& c : bundle->channels) {
      if (ids.insert(c.id).second) out.push_back(std::move(c));
    }
  }
  // Higher priority goes first, and the stable sort keeps list order among equals.
  std::stable_sort(out.begin(), out.end(), [](const Channel& a, const Channel& b) { return a.priority > b.priority; });
  if (auto path = data_file_path(app, "last-channel")) {
    if (auto text = read_file_text(*path)) {
      std::string last = trim_unicode(*text);
      auto it = std::find_if(out.begin(), out.end(), [&](const Channel& c) { return c.id == last; });
      // Moves the last working channel to the front and keeps the order of the rest: a, b, c with
      // c saved becomes c, a, b. An id no longer listed changes nothing.
      if (!last.empty() && it != out.end()) std::rotate(out.begin(), it, it + 1);
    }
  }
  return out;
}

std::optional<std::filesystem::path> data_file_path(const ConnectHandle& app, std::string_view name) {
  if (!app.data_folder) return std::nullopt;
  auto folder = app.data_folder();
  if (!folder) return std::nullopt;
  // A failure to create the folder is not reported here; the path is still returned, and opening a
  // file under it then fails.
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  return *folder / std::string(name);
}

void save_last_channel(const ConnectHandle& app, std::string_view id) {
  if (auto path = data_file_path(app, "last-channel")) write_file_text(*path, id);
}

}  // namespace mavo::core
