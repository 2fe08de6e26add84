/*
 * Builds a nlohmann::json tree from the text of one message by pulling tokens out of a JsonReader.
 * read_into calls itself for each member and element, so the tree fills depth first. A failure at
 * any depth gives up the whole message: parse_ipc_message then returns nullopt and the partly
 * built tree is dropped.
 */
#include "mavo/desktop/ipc_message.h"

#include <string>

#include "mavo/core/event/json_reader.h"

namespace mavo::desktop {
namespace {

using core::JsonReader;
using core::JsonValue;

// The reader bounds the nesting, so the recursion is bounded too.
bool read_into(JsonReader& r, nlohmann::json& out) {
  const char c = r.peek();
  if (c == '{') {
    if (!r.begin_object()) return false;
    out = nlohmann::json::object();
    for (;;) {
      std::string name;
      bool done = false;
      if (!r.next_member(name, done)) return false;
      if (done) return true;
      nlohmann::json value;
      if (!read_into(r, value)) return false;
      // If the reader hands over the same name twice, the later value wins.
      out[std::move(name)] = std::move(value);
    }
  }
  if (c == '[') {
    if (!r.begin_array()) return false;
    out = nlohmann::json::array();
    for (;;) {
      bool done = false;
      if (!r.next_element(done)) return false;
      if (done) return true;
      // The null is a slot for read_into to fill in place; out must not grow until that call
      // returns, or back() would dangle.
      out.push_back(nullptr);
      if (!read_into(r, out.back())) return false;
    }
  }
  JsonValue v;
  if (!r.read_value(v)) return false;
  switch (v.type) {
    case JsonValue::Type::Null: out = nullptr; return true;
    case JsonValue::Type::Bool: out = v.boolean; return true;
    case JsonValue::Type::Uint: out = v.uint; return true;
    case JsonValue::Type::Int: out = v.sint; return true;
    case JsonValue::Type::Float: out = v.real; return true;
    case JsonValue::Type::String: out = std::move(v.string); return true;
    default: return false;
  }
}

}  // namespace

std::optional<nlohmann::json> parse_ipc_message(std::string_view text) {
  JsonReader reader(text);
  nlohmann::json out;
  if (!read_into(reader, out) || !reader.finish()) return std::nullopt;
  return out;
}

}  // namespace mavo::desktop
