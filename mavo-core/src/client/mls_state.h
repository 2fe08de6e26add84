#pragma once
// The member's MLS state in the store. The small entries of its storage map go into one
// "mls_snapshot" entry, as `Member::snapshot` writes them; each large one (a group's
// ratchet tree) goes into pieces cut where its content says, so that a change in one
// place moves no cut elsewhere. A commit then writes the few pieces around the nodes it
// changed, not the whole tree, and a group that did not change writes nothing.
#include <optional>
#include <vector>

#include "base/secure.h"
#include "mavo/core/error.h"
#include "mavo/core/store/store.h"
#include "mavo/crypto/member.h"

namespace mavo::core {

// In one transaction (a savepoint of the caller's when there is one): the entries that
// changed since what the store holds, and the pieces no entry uses any more go.
CoreResult<void> save_mls_state(Store& store, const crypto::Member& member);
// The stored state in `Member::snapshot`'s form, whichever way it was written (a store of
// before the pieces holds the whole snapshot in one entry); none when there is none. A
// piece that is missing or does not match its name is a Storage failure.
CoreResult<std::optional<base::SecretBytes>> load_mls_state(Store& store);
// Where the pieces of a large value end, the last at its end.
std::vector<size_t> piece_ends(base::BytesView value);

}  // namespace mavo::core
