#include "mavo/core/event/chat_event.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>

namespace mavo::core {
namespace {

// ---- Field descriptors -----------------------------------------------------------------
// Each record type lists its fields in wire order; the writer and both reader forms walk
// the same list, so the member order, the array order and the missing-field order agree.

template <typename R, typename T>
struct Field {
  std::string_view name;
  T R::*member;
  bool required;
};
template <typename R, typename T>
constexpr Field<R, T> req(std::string_view name, T R::*member) {
  return {name, member, true};
}
// A defaulted field: its default is the value-initialised member.
template <typename R, typename T>
constexpr Field<R, T> def(std::string_view name, T R::*member) {
  return {name, member, false};
}

template <typename R>
struct Info;

// `what` names the record in length errors: "struct variant ChatEvent::Text", "struct Button".
#define MAVO_RECORD(R, WHAT, TAG, ...)                                     \
  template <>                                                             \
  struct Info<R> {                                                        \
    static constexpr std::string_view what = WHAT;                        \
    static constexpr std::string_view tag = TAG;                          \
    static constexpr auto fields() {                                      \
      using E [[maybe_unused]] = R;                                       \
      return std::tuple{__VA_ARGS__};                                     \
    }                                                                     \
  };
#define MAVO_KIND(K, TAG, ...) \
  MAVO_RECORD(ChatEvent::K, "struct variant ChatEvent::" #K, TAG, __VA_ARGS__)

MAVO_RECORD(FrankOpening, "struct FrankOpening", "", req("key", &E::key))
MAVO_RECORD(Button, "struct Button", "", req("text", &E::text), req("data", &E::data))

MAVO_KIND(Text, "text", req("id", &E::id), req("text", &E::text), def("mentions", &E::mentions),
          def("silent", &E::silent), def("frank", &E::frank))
MAVO_KIND(Image, "image", req("id", &E::id), req("data", &E::data), req("mime", &E::mime),
          req("w", &E::w), req("h", &E::h), def("caption", &E::caption), def("album", &E::album),
          def("view_once", &E::view_once), def("frank", &E::frank))
MAVO_KIND(Forward, "forward", req("id", &E::id), req("text", &E::text), def("from", &E::from),
          def("frank", &E::frank))
MAVO_KIND(Reply, "reply", req("id", &E::id), req("text", &E::text), req("reply_to", &E::reply_to),
          def("reply_preview", &E::reply_preview), def("reply_from", &E::reply_from),
          def("frank", &E::frank))
MAVO_KIND(Edit, "edit", req("target", &E::target), req("text", &E::text))
MAVO_KIND(Delete, "delete", req("target", &E::target))
MAVO_KIND(Pin, "pin", req("target", &E::target))
MAVO_RECORD(ChatEvent::Unpin, "struct variant ChatEvent::Unpin", "unpin")
MAVO_KIND(React, "react", req("target", &E::target), req("emoji", &E::emoji), req("add", &E::add))
MAVO_KIND(SetTimer, "set_timer", req("secs", &E::secs))
MAVO_KIND(SetGroupName, "set_group_name", req("name", &E::name))
MAVO_KIND(SetGroupAvatar, "set_group_avatar", req("data", &E::data))
MAVO_KIND(SetGroupDescr, "set_group_descr", req("text", &E::text))
MAVO_KIND(SetGroupUsername, "set_group_username", req("name", &E::name))
MAVO_KIND(SetPerms, "set_perms", req("json", &E::json))
MAVO_KIND(SetBan, "set_ban", req("member", &E::member), req("banned", &E::banned))
MAVO_KIND(Leave, "leave", req("who", &E::who))
MAVO_KIND(SetRole, "set_role", req("member", &E::member), req("role", &E::role))
MAVO_KIND(SetOwner, "set_owner", req("member", &E::member))
MAVO_KIND(File, "file", req("id", &E::id), req("name", &E::name), req("mime", &E::mime),
          req("size", &E::size), req("data", &E::data), def("dur_ms", &E::dur_ms),
          def("waveform", &E::waveform), def("frank", &E::frank))
MAVO_KIND(Poll, "poll", req("id", &E::id), req("question", &E::question),
          req("options", &E::options), req("anonymous", &E::anonymous))
MAVO_KIND(PollVote, "poll_vote", req("poll", &E::poll), req("option", &E::option))
MAVO_KIND(Story, "story", req("id", &E::id), req("key", &E::key), req("mime", &E::mime),
          req("w", &E::w), req("h", &E::h), req("secs", &E::secs), req("caption", &E::caption),
          req("posted_at", &E::posted_at))
MAVO_KIND(StoryView, "story_view", req("story_id", &E::story_id))
MAVO_KIND(Read, "read", req("id", &E::id))
MAVO_KIND(Buttons, "buttons", req("id", &E::id), req("text", &E::text), req("rows", &E::rows),
          def("frank", &E::frank))
MAVO_KIND(Callback, "callback", req("id", &E::id), req("target", &E::target),
          req("data", &E::data))
MAVO_KIND(EditButtons, "edit_buttons", req("target", &E::target), req("rows", &E::rows))
MAVO_KIND(CallInvite, "call_invite", req("call_id", &E::call_id), req("media", &E::media),
          req("room", &E::room), req("key", &E::key))
MAVO_KIND(CallAccept, "call_accept", req("call_id", &E::call_id))
MAVO_KIND(CallDecline, "call_decline", req("call_id", &E::call_id), req("reason", &E::reason))
MAVO_KIND(CallEnd, "call_end", req("call_id", &E::call_id))
MAVO_KIND(NewLogin, "new_login", req("device_id", &E::device_id),
          def("device_name", &E::device_name), req("ts", &E::ts))
MAVO_KIND(MailboxAnnounce, "mailbox_announce", req("mailbox", &E::mailbox))

#undef MAVO_KIND
#undef MAVO_RECORD

template <size_t I>
using KindAt = std::variant_alternative_t<I, ChatEvent::Kind>;

template <typename R, typename F>
void for_each_field(F&& f) {
  std::apply([&](const auto&... field) {
    [[maybe_unused]] size_t i = 0;
    (f(i++, field), ...);
  }, Info<R>::fields());
}

template <typename R>
constexpr size_t field_count() {
  return std::tuple_size_v<decltype(Info<R>::fields())>;
}

constexpr auto kTags = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{Info<KindAt<I>>::tag...};
}(std::make_index_sequence<ChatEvent::kKinds>{});

// ---- Writer -------------------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <typename I>
void write_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename R>
void write_record(std::string& out, const R& record, std::string_view tag);

void write_value(std::string& out, const std::string& v) { write_string(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, uint32_t v) { write_integer(out, v); }
void write_value(std::string& out, uint64_t v) { write_integer(out, v); }
void write_value(std::string& out, int64_t v) { write_integer(out, v); }
void write_value(std::string& out, const std::optional<std::string>& v) {
  if (v) write_string(out, *v);
  else out += "null";
}
void write_value(std::string& out, const FrankOpening& v) { write_record(out, v, {}); }
void write_value(std::string& out, const Button& v) { write_record(out, v, {}); }
template <typename T>
void write_value(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<T, uint8_t>) write_integer(out, list[i]);
    else write_value(out, list[i]);
  }
  out += ']';
}

// An object with the tag first when there is one, then every field in order; an absent
// opening is left out entirely.
template <typename R>
void write_record(std::string& out, const R& record, std::string_view tag) {
  out += '{';
  bool first = true;
  if (!tag.empty()) {
    out += "\"kind\":";
    write_string(out, tag);
    first = false;
  }
  for_each_field<R>([&](size_t, const auto& field) {
    const auto& v = record.*field.member;
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<FrankOpening>>) {
      if (!v) return;
    }
    if (!first) out += ',';
    first = false;
    write_string(out, field.name);
    out += ':';
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<FrankOpening>>) {
      write_value(out, *v);
    } else {
      write_value(out, v);
    }
  });
  out += '}';
}

// ---- Reader: values from the buffer -------------------------------------------------------

using Status = std::expected<void, std::string>;
std::unexpected<std::string> fail(std::string m) { return std::unexpected(std::move(m)); }

std::string invalid_type(const JsonValue& v, std::string_view expected) {
  return "invalid type: " + v.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const JsonValue& v, std::string_view expected) {
  return "invalid value: " + v.describe() + ", expected " + std::string(expected);
}
std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string sequence_count(size_t n) {
  return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}
std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

template <typename R>
std::string expected_length() {
  constexpr size_t n = field_count<R>();
  return std::string(Info<R>::what) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

template <typename R>
Status read_record(JsonValue&& v, R& out);

Status convert(JsonValue&& v, std::string& out) {
  if (v.type != JsonValue::Type::String) return fail(invalid_type(v, "a string"));
  out = std::move(v.string);
  return {};
}
Status convert(JsonValue&& v, bool& out) {
  if (v.type != JsonValue::Type::Bool) return fail(invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}
template <typename U>
Status convert_unsigned(const JsonValue& v, U& out, std::string_view name) {
  if (v.type == JsonValue::Type::Int) return fail(invalid_value(v, name));
  if (v.type != JsonValue::Type::Uint) return fail(invalid_type(v, name));
  if (v.uint > std::numeric_limits<U>::max()) return fail(invalid_value(v, name));
  out = static_cast<U>(v.uint);
  return {};
}
Status convert(JsonValue&& v, uint32_t& out) { return convert_unsigned(v, out, "u32"); }
Status convert(JsonValue&& v, uint64_t& out) { return convert_unsigned(v, out, "u64"); }
Status convert(JsonValue&& v, int64_t& out) {
  if (v.type == JsonValue::Type::Int) {
    out = v.sint;
    return {};
  }
  if (v.type != JsonValue::Type::Uint) return fail(invalid_type(v, "i64"));
  if (v.uint > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return fail(invalid_value(v, "i64"));
  out = static_cast<int64_t>(v.uint);
  return {};
}
Status convert(JsonValue&& v, std::optional<std::string>& out) {
  if (v.type == JsonValue::Type::Null) {
    out.reset();
    return {};
  }
  out.emplace();
  return convert(std::move(v), *out);
}
Status convert(JsonValue&& v, Button& out) { return read_record(std::move(v), out); }
Status convert(JsonValue&& v, std::optional<FrankOpening>& out) {
  if (v.type == JsonValue::Type::Null) {
    out.reset();
    return {};
  }
  out.emplace();
  return read_record(std::move(v), *out);
}
Status convert(JsonValue&& v, uint8_t& out) { return convert_unsigned(v, out, "u8"); }
template <typename T>
Status convert(JsonValue&& v, std::vector<T>& out) {
  if (v.type != JsonValue::Type::Array) return fail(invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.items.size());
  for (auto& item : v.items) {
    out.emplace_back();
    if (auto r = convert(std::move(item), out.back()); !r) return r;
  }
  return {};
}

// The fields of a record from its members (object form): the first member naming a field
// fills it, a second one fails; members naming no field are passed over unexamined.
template <typename R>
Status read_members(std::vector<JsonMember>& members, R& out) {
  std::array<bool, field_count<R>()> filled{};
  for (auto& [name, value] : members) {
    Status status;
    for_each_field<R>([&](size_t i, const auto& field) {
      if (!status || name != field.name) return;
      if (filled[i]) {
        status = fail(duplicate_field(field.name));
        return;
      }
      filled[i] = true;
      status = convert(std::move(value), out.*field.member);
    });
    if (!status) return status;
  }
  Status status;
  for_each_field<R>([&](size_t i, const auto& field) {
    if (status && field.required && !filled[i]) status = fail(missing_field(field.name));
  });
  return status;
}

// The fields of a record from array elements, in field order.
template <typename R>
Status read_items(std::vector<JsonValue>& items, R& out) {
  constexpr size_t n = field_count<R>();
  Status status;
  for_each_field<R>([&](size_t i, const auto& field) {
    if (!status) return;
    if (i < items.size()) status = convert(std::move(items[i]), out.*field.member);
    else if (field.required) status = fail(invalid_length(i, expected_length<R>()));
  });
  if (status && items.size() > n) return fail(invalid_length(items.size(), sequence_count(n)));
  return status;
}

template <typename R>
Status read_record(JsonValue&& v, R& out) {
  if (v.type == JsonValue::Type::Object) return read_members(v.members, out);
  if (v.type == JsonValue::Type::Array) return read_items(v.items, out);
  return fail(invalid_type(v, Info<R>::what));
}

// ---- Reader: stage one, the tag ---------------------------------------------------------

// Everything of the event value except its tag, decoded once.
struct Buffered {
  bool is_object = true;
  std::vector<JsonMember> members;
  std::vector<JsonValue> items;
};

std::string unknown_variant(std::string_view s) {
  std::string out = "unknown variant `" + std::string(s) + "`, expected one of ";
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += kTags[i];
    out += '`';
  }
  return out;
}

std::expected<size_t, std::string> read_tag(JsonReader& reader) {
  JsonValue v;
  if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
  if (v.type != JsonValue::Type::String) return fail(invalid_type(v, "variant identifier"));
  for (size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == v.string) return i;
  return fail(unknown_variant(v.string));
}

template <size_t I>
std::expected<ChatEvent, std::string> build_kind(Buffered& buffered) {
  KindAt<I> kind{};
  Status r = buffered.is_object ? read_members(buffered.members, kind)
                                : read_items(buffered.items, kind);
  if (!r) return std::unexpected(r.error());
  return ChatEvent(std::move(kind));
}

constexpr auto kBuilders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::expected<ChatEvent, std::string> (*)(Buffered&), sizeof...(I)>{
      &build_kind<I>...};
}(std::make_index_sequence<ChatEvent::kKinds>{});

std::expected<ChatEvent, std::string> read_event(JsonReader& reader) {
  char c = reader.peek();
  std::optional<size_t> tag;
  Buffered buffered;
  if (c == '{') {
    if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
    for (;;) {
      std::string name;
      bool done = false;
      if (auto r = reader.next_member(name, done); !r) return std::unexpected(r.error());
      if (done) break;
      if (name == "kind") {
        if (tag) return fail(duplicate_field("kind"));
        auto t = read_tag(reader);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        continue;
      }
      buffered.members.push_back(JsonMember{std::move(name), JsonValue{}});
      if (auto r = reader.read_value(buffered.members.back().value); !r)
        return std::unexpected(r.error());
    }
    if (!tag) return fail(missing_field("kind"));
  } else if (c == '[') {
    buffered.is_object = false;
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    for (;;) {
      bool done = false;
      if (auto r = reader.next_element(done); !r) return std::unexpected(r.error());
      if (done) break;
      if (!tag) {
        auto t = read_tag(reader);
        if (!t) return std::unexpected(t.error());
        tag = *t;
        continue;
      }
      buffered.items.emplace_back();
      if (auto r = reader.read_value(buffered.items.back()); !r) return std::unexpected(r.error());
    }
    if (!tag) return fail(missing_field("kind"));
  } else {
    JsonValue v;
    if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
    return fail(invalid_type(v, "internally tagged enum ChatEvent"));
  }
  return kBuilders[*tag](buffered);
}

std::expected<Stamped, std::string> read_stamped(JsonReader& reader) {
  Stamped out;
  char c = reader.peek();
  if (c == '{') {
    if (auto r = reader.begin_object(); !r) return std::unexpected(r.error());
    bool have_ts = false, have_event = false;
    for (;;) {
      std::string name;
      bool done = false;
      if (auto r = reader.next_member(name, done); !r) return std::unexpected(r.error());
      if (done) break;
      if (name == "ts") {
        if (have_ts) return fail(duplicate_field("ts"));
        have_ts = true;
        JsonValue v;
        if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
        if (auto r = convert(std::move(v), out.ts); !r) return std::unexpected(r.error());
      } else if (name == "event") {
        if (have_event) return fail(duplicate_field("event"));
        have_event = true;
        auto e = read_event(reader);
        if (!e) return std::unexpected(e.error());
        out.event = std::move(*e);
      } else {
        JsonValue skipped;
        if (auto r = reader.read_value(skipped); !r) return std::unexpected(r.error());
      }
    }
    if (!have_ts) return fail(missing_field("ts"));
    if (!have_event) return fail(missing_field("event"));
    return out;
  }
  if (c == '[') {
    constexpr std::string_view kWhat = "struct Stamped with 2 elements";
    if (auto r = reader.begin_array(); !r) return std::unexpected(r.error());
    bool done = false;
    if (auto r = reader.next_element(done); !r) return std::unexpected(r.error());
    if (done) return fail(invalid_length(0, kWhat));
    JsonValue v;
    if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
    if (auto r = convert(std::move(v), out.ts); !r) return std::unexpected(r.error());
    if (auto r = reader.next_element(done); !r) return std::unexpected(r.error());
    if (done) return fail(invalid_length(1, kWhat));
    auto e = read_event(reader);
    if (!e) return std::unexpected(e.error());
    out.event = std::move(*e);
    if (auto r = reader.end_array_exactly(); !r) return std::unexpected(r.error());
    return out;
  }
  JsonValue v;
  if (auto r = reader.read_value(v); !r) return std::unexpected(r.error());
  return fail(invalid_type(v, "struct Stamped"));
}

std::string_view as_text(base::BytesView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string_view ChatEvent::tag() const { return kTags[kind.index()]; }

void serialize_chat_event(const ChatEvent& event, std::string& out) {
  std::visit([&](const auto& k) { write_record(out, k, Info<std::decay_t<decltype(k)>>::tag); },
             event.kind);
}

base::Bytes serialize_stamped(const ChatEvent& event, int64_t ts) {
  std::string out;
  out.reserve(128);
  out += "{\"ts\":";
  write_integer(out, ts);
  out += ",\"event\":";
  serialize_chat_event(event, out);
  out += '}';
  return base::to_bytes(out);
}

std::expected<ChatEvent, CoreError> deserialize_chat_event(JsonReader& reader) {
  auto e = read_event(reader);
  if (!e) return core_fail(CoreError::Decode, std::move(e.error()));
  return std::move(*e);
}

std::expected<Stamped, CoreError> deserialize_stamped(base::BytesView text) {
  JsonReader reader(as_text(text));
  auto s = read_stamped(reader);
  if (!s) return core_fail(CoreError::Decode, std::move(s.error()));
  if (auto r = reader.finish(); !r) return core_fail(CoreError::Decode, std::move(r.error()));
  return std::move(*s);
}

std::expected<ChatEvent, CoreError> deserialize_bare_chat_event(base::BytesView text) {
  JsonReader reader(as_text(text));
  auto e = deserialize_chat_event(reader);
  if (!e) return e;
  if (auto r = reader.finish(); !r) return core_fail(CoreError::Decode, std::move(r.error()));
  return e;
}

}  // namespace mavo::core
