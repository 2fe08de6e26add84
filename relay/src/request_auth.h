#pragma once
// Pieces the route families share: the signature a reader's request carries in its
// "x-deq-*" headers, and the HTTP answer of each outcome.
#include "mavo/relay/routes.h"

namespace mavo::relay {

QueueAuth reader_auth(const HttpRequest& req);
HttpReply reply_for(Outcome outcome);
void add_draft_routes(Router& router);

}  // namespace mavo::relay
