#pragma once
// The member's MLS state in the store. The small entries of its storage map go into one
// "mls_snapshot" entry, as `Member::snapshot` writes them; each large one (a group's
// ratchet tree) goes into pieces cut where its content says, so that a change in one
// place moves no cut elsewhere. A commit then writes the few pieces around the nodes it
// changed, not the whole tree, and a group that did not change writes nothing.
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/secure.h"
#include "mavo/core/error.h"
#include "mavo/core/store/store.h"
#include "mavo/crypto/member.h"

namespace mavo::core {

struct Piece {
  size_t end = 0;  // where it ends in its value
  std::array<uint8_t, 32> hash{};
  bool operator==(const Piece&) const = default;
};

// Each large value as the last save cut it, with a copy of it: the next save cuts and
// hashes again only the span between the start and the end the two have in common (a
// commit changes a few leaves of a tree of a thousand). Forgets the values that are gone.
class PieceMemo {
 public:
  std::vector<Piece> cut(base::BytesView key, base::BytesView value);
  // A value as the store holds it, in the pieces it was read from.
  void seed(base::BytesView key, base::BytesView value, std::vector<Piece> pieces);
  void keep_only(const std::vector<base::Bytes>& keys);

 private:
  struct Cut {
    base::SecretBytes value;
    std::vector<Piece> pieces;
  };
  std::mutex mu_;
  std::map<std::string, Cut, std::less<>> cuts_;  // by the entry's key
};

// In one transaction (a savepoint of the caller's when there is one): the entries that
// changed since what the store holds, and the pieces no entry uses any more go.
CoreResult<void> save_mls_state(Store& store, const crypto::Member& member, PieceMemo* memo = nullptr);
// The stored state in `Member::snapshot`'s form, whichever way it was written (a store of
// before the pieces holds the whole snapshot in one entry); none when there is none. A
// piece that is missing or does not match its name is a Storage failure. `memo` learns
// the pieces each large entry was read from, so the first save after a start cuts again
// only what changed.
CoreResult<std::optional<base::SecretBytes>> load_mls_state(Store& store, PieceMemo* memo = nullptr);
// Where the pieces of a large value end, the last at its end.
std::vector<size_t> piece_ends(base::BytesView value);
// The pieces of `value` with their hashes; given how `before` was cut, only its changed
// span is cut and hashed again. The same pieces as cutting and hashing it whole.
std::vector<Piece> cut_pieces(base::BytesView value, base::BytesView before = {},
                              const std::vector<Piece>& before_pieces = {});

}  // namespace mavo::core
