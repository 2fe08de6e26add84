#pragma once
// Channel comments, comment likes, the counters of posts and post views: each command's
// main work is a request to the relay, made after the account lock is released.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mavo/desktop/commands/services/services.h"

namespace mavo::desktop {

SessionTask<CommandResult> channel_comment(core::CoreState& core, ServiceNet net, std::string chat_id,
                                           std::string post, std::string text, std::optional<std::string> parent,
                                           std::optional<std::string> parent_from,
                                           std::optional<std::string> parent_text);
SessionTask<CommandResult> channel_comment_edit(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                std::string comment, std::string post, std::string text);
SessionTask<CommandResult> channel_comment_delete(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                  std::string comment, std::string post);
// {"comments": [{id, sender, body, ts, likes, liked, parent, parent_from, parent_text}], "total"}.
SessionTask<CommandResult> channel_comments(core::CoreState& core, ServiceNet net, std::string chat_id,
                                            std::string post, int64_t limit);

SessionTask<CommandResult> channel_comment_like(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                std::string comment, bool add);
// `route` is "commentcounts" or "viewcounts": post id to count.
SessionTask<CommandResult> channel_counts(ServiceNet net, std::string route, std::string chat_id,
                                          std::vector<std::string> posts);
SessionTask<CommandResult> channel_view(core::CoreState& core, ServiceNet net, std::string chat_id,
                                        std::vector<std::string> posts);

}  // namespace mavo::desktop
