// The invitation envelope: its writer and its lenient reader.
#include "mavo/core/group/welcome.h"

#include <nlohmann/json.hpp>

#include "base/endian.h"

namespace mavo::core {

// The layout is a 4-byte big-endian length of the JSON text, the text, then the Welcome with no
// length of its own: 100 bytes of text and a 500-byte Welcome make 604 bytes. An absent optional
// is written as null, so the ten keys are present whatever is set. With an empty Welcome the
// result is just the head, to which kept_welcome appends its secrets.
base::Bytes build_welcome_envelope(const WelcomeMeta& m, base::BytesView welcome) {
  auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // nlohmann's object keeps its keys sorted, which is the order the envelope wants.
  nlohmann::json j = {{"banned", opt(m.banned)}, {"channel", m.channel}, {"chat_id", m.chat_id},
                      {"ckey", opt(m.ckey)},     {"mailbox", opt(m.mailbox)}, {"name", opt(m.name)},
                      {"owner", opt(m.owner)},   {"perms", opt(m.perms)},     {"roles", opt(m.roles)},
                      {"username", opt(m.username)}};
  // The replace handler puts U+FFFD where a string is not valid UTF-8; the default handler would
  // throw here. The length is taken from this text afterwards, so it counts the replaced form.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  base::Writer w(4 + text.size() + welcome.size());  // a large group's Welcome is copied once
  w.u32_be(static_cast<uint32_t>(text.size()));
  w.bytes(base::as_bytes(text));
  w.bytes(welcome);
  return w.take();
}

CoreResult<std::pair<WelcomeMeta, base::Bytes>> parse_welcome_envelope(base::BytesView bytes) {
  if (bytes.size() < 4) return core_fail(CoreError::Decode, "welcome envelope too short");
  uint64_t n = (uint64_t{bytes[0]} << 24) | (uint64_t{bytes[1]} << 16) | (uint64_t{bytes[2]} << 8) | bytes[3];
  // Subtracting the 4 header bytes, known to be there from the check above, keeps the comparison
  // from wrapping. Equality passes and yields an empty Welcome.
  if (bytes.size() - 4 < n) return core_fail(CoreError::Decode, "welcome envelope truncated");
  std::string_view text(reinterpret_cast<const char*>(bytes.data() + 4), n);
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return core_fail(CoreError::Decode, e.what());
  }
  // An array or a bare value is no envelope, however empty it would read.
  if (!j.is_object()) return core_fail(CoreError::Decode, "welcome envelope is not a JSON object");
  WelcomeMeta m;
  // A key that is missing, null or of another type reads as absent, so one odd field does not
  // refuse the envelope.
  auto str = [&](const char* name) -> std::optional<std::string> {
    auto it = j.find(name);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  m.chat_id = str("chat_id").value_or("");
  m.channel = j.contains("channel") && j["channel"].is_boolean() && j["channel"].get<bool>();
  m.banned = str("banned");
  m.ckey = str("ckey");
  m.mailbox = str("mailbox");
  m.name = str("name");
  m.owner = str("owner");
  m.perms = str("perms");
  m.roles = str("roles");
  m.username = str("username");
  base::Bytes welcome(bytes.begin() + 4 + static_cast<std::ptrdiff_t>(n), bytes.end());
  return std::pair{std::move(m), std::move(welcome)};
}

std::optional<std::string> read_join_request(base::BytesView blob) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so ends as
  // nullopt below.
  auto j = nlohmann::json::parse(blob.begin(), blob.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("id");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace mavo::core
