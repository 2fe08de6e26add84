#pragma once
// What the service commands share: the own identity and a signature, both taken under
// one short hold of the account lock, and the reply rules of the relay requests.
#include <functional>
#include <vector>
#include <optional>
#include <string>

#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/desktop/commands/services/services.h"

namespace mavo::desktop::services {

struct Speaker {
  std::string identity;
  std::optional<core::RequestSignature> sig;  // none on a device without the account key
};

// The own identity, and when the account key is here a signature over `label` and the
// fields that `fields` gives for that identity; "no account" when nothing is loaded.
using FieldsOf = std::function<std::vector<std::string>(const std::string& identity)>;
SessionTask<std::expected<Speaker, std::string>> speak(core::CoreState& core, std::string_view label, FieldsOf fields);
// The identity first, then `more`.
FieldsOf identity_then(std::string a);
FieldsOf identity_then(std::string a, std::string b);

inline std::string path_id(std::string_view id) { return core::encode_path_segment(id); }

// A write: an answer outside 200-299 is the error "сервер вернул {code} {reason}".
SessionTask<CommandResult> send_write(ServiceNet net, core::HttpRequest request, const Speaker& who);

}  // namespace mavo::desktop::services
