#pragma once
// An add's Welcome between its making and its delivery: what the envelope says, what the
// outbox keeps of it, and its staging with the relay ahead of the fan-out.
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/welcome.h"

namespace mavo::core {

CoreResult<WelcomeMeta> welcome_meta(Client& c, std::string_view chat_id);
std::shared_ptr<const base::Bytes> kept_welcome(const WelcomeMeta& meta, const mls::WelcomeSecrets& secrets);
Task<CoreResult<std::string>> stage_welcome(const RelayTransport& t, std::shared_ptr<const base::Bytes> envelope);

}  // namespace mavo::core
