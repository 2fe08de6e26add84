#include "engine/mls_state.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "base/encoding.h"
#include "base/endian.h"
#include "mavo/crypto/blake3.h"

namespace mavo::core {

namespace {

constexpr std::string_view kSnapshotKey = "mls_snapshot";
// The list of the large entries: key, size and the names of their pieces in order.
constexpr std::string_view kListKey = "mls_pieces";
constexpr std::string_view kPiecePrefix = "mls_piece:";
constexpr uint8_t kListVersion = 1;
// Values from this size on go into pieces; a piece is 2 to 32 KiB, about 6 on average.
constexpr size_t kLargeValue = 16 * 1024;
constexpr size_t kMinPiece = 2 * 1024;
constexpr size_t kMaxPiece = 32 * 1024;
constexpr size_t kWindow = 64;
constexpr uint64_t kCutMask = uint64_t{0xfff} << 52;

using Hash = std::array<uint8_t, 32>;

struct Listed {
  base::Bytes key;
  uint64_t size = 0;
  std::vector<Hash> pieces;
};

std::unexpected<CoreError> damaged(std::string what) {
  return std::unexpected(CoreError(CoreError::Storage, "the stored MLS state is damaged: " + std::move(what)));
}

// A rolling hash over the last 64 bytes (each step shifts one byte's mark out of the
// top bits), with a fixed table of random-looking words.
const std::array<uint64_t, 256>& gear() {
  static const std::array<uint64_t, 256> table = [] {
    std::array<uint64_t, 256> t{};
    uint64_t x = 0;
    for (auto& v : t) {
      x += 0x9e3779b97f4a7c15;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
      z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
      v = z ^ (z >> 31);
    }
    return t;
  }();
  return table;
}

std::string piece_name(const Hash& h) { return std::string(kPiecePrefix) + base::hex_encode(h); }

base::Bytes encode_list(const std::vector<Listed>& list) {
  base::Writer w;
  w.u8(kListVersion);
  w.u32_be(static_cast<uint32_t>(list.size()));
  for (const auto& e : list) {
    w.u32_be(static_cast<uint32_t>(e.key.size()));
    w.bytes(e.key);
    w.u64_be(e.size);
    w.u32_be(static_cast<uint32_t>(e.pieces.size()));
    for (const auto& h : e.pieces) w.bytes(h);
  }
  return w.take();
}

std::optional<std::vector<Listed>> decode_list(base::BytesView bytes) {
  base::Reader r(bytes);
  auto version = r.u8();
  auto count = r.u32_be();
  if (!version || *version != kListVersion || !count) return std::nullopt;
  std::vector<Listed> out;
  for (uint32_t i = 0; i < *count; ++i) {
    Listed e;
    auto key_len = r.u32_be();
    auto key = key_len ? r.copy(*key_len) : std::nullopt;
    auto size = key ? r.u64_be() : std::nullopt;
    auto n = size ? r.u32_be() : std::nullopt;
    // Checked against what is left before anything is reserved.
    if (!n || *n > r.remaining() / 32 || *size > uint64_t{*n} * kMaxPiece) return std::nullopt;
    e.key = std::move(*key);
    e.size = *size;
    for (uint32_t k = 0; k < *n; ++k) {
      Hash h;
      auto b = r.bytes(32);
      std::copy(b->begin(), b->end(), h.begin());
      e.pieces.push_back(h);
    }
    out.push_back(std::move(e));
  }
  if (!r.empty()) return std::nullopt;
  return out;
}

CoreResult<void> drop_piece(Store& store, const Hash& h) {
  const std::string name = piece_name(h);
  SqlValue p[] = {std::string_view(name)};
  auto r = store.connection().sql_execute("DELETE FROM kv WHERE key = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

namespace {

// Where the piece that starts at `start` ends. A cut is decided by the bytes before it
// (and how far the value goes), so a value's cuts follow only from its content.
size_t next_cut(base::BytesView value, size_t start) {
  const auto& g = gear();
  const size_t limit = std::min(value.size(), start + kMaxPiece);
  if (limit - start <= kMinPiece) return limit;
  uint64_t h = 0;
  for (size_t i = start + kMinPiece - kWindow; i < limit; ++i) {
    h = (h << 1) + g[value[i]];
    if (i + 1 >= start + kMinPiece && (h & kCutMask) == 0) return i + 1;
  }
  return limit;
}

Piece piece_at(base::BytesView value, size_t start, size_t end) {
  return {end, crypto::blake3_hash(value.subspan(start, end - start))};
}

}  // namespace

std::vector<size_t> piece_ends(base::BytesView value) {
  std::vector<size_t> ends;
  for (size_t start = 0; start < value.size();) ends.push_back(start = next_cut(value, start));
  return ends;
}

// A piece is cut from its own bytes alone: where the new value has an old piece's bytes
// at a cut, cutting there gives that piece again, unless the old one ended only because
// its value did. So after each cut the old pieces that start near it are tried (a commit
// moves what follows a changed node by a few bytes), and only where none fits is the
// value cut and hashed afresh.
std::vector<Piece> cut_pieces(base::BytesView value, base::BytesView before,
                              const std::vector<Piece>& before_pieces) {
  constexpr size_t kNear = 16 * 1024;
  std::vector<size_t> starts;  // of the old pieces
  starts.reserve(before_pieces.size());
  for (size_t k = 0; k < before_pieces.size(); ++k)
    starts.push_back(k == 0 ? 0 : before_pieces[k - 1].end);
  auto fits = [&](size_t at, size_t k) {
    const size_t from = starts[k], len = before_pieces[k].end - from;
    if (at + len > value.size()) return false;
    if (before_pieces[k].end == before.size() && at + len != value.size()) return false;
    return std::memcmp(value.data() + at, before.data() + from, len) == 0;
  };
  auto first_from = [&](std::ptrdiff_t pos) {
    const size_t from = pos < 0 ? 0 : static_cast<size_t>(pos);
    return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), from) -
                               starts.begin());
  };
  std::vector<Piece> out;
  std::ptrdiff_t shift = 0;  // where the last reused piece was, against where it is now
  for (size_t at = 0; at < value.size();) {
    std::optional<size_t> same;
    const auto pos = static_cast<std::ptrdiff_t>(at);
    const size_t k = first_from(pos - shift);
    if (k < starts.size() && static_cast<std::ptrdiff_t>(starts[k]) == pos - shift && fits(at, k))
      same = k;
    for (size_t j = first_from(pos - static_cast<std::ptrdiff_t>(kNear));
         !same && j < starts.size() && starts[j] <= at + kNear; ++j)
      if (fits(at, j)) same = j;
    if (same) {
      shift = static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(starts[*same]);
      at += before_pieces[*same].end - starts[*same];
      out.push_back({at, before_pieces[*same].hash});
      continue;
    }
    const size_t end = next_cut(value, at);
    out.push_back(piece_at(value, at, end));
    at = end;
  }
  return out;
}

std::vector<Piece> PieceMemo::cut(base::BytesView key, base::BytesView value) {
  std::lock_guard lock(mu_);
  std::string name(key.begin(), key.end());
  auto it = cuts_.find(name);
  std::vector<Piece> pieces = it == cuts_.end()
                                  ? cut_pieces(value)
                                  : cut_pieces(value, it->second.value.view(), it->second.pieces);
  cuts_.insert_or_assign(std::move(name), Cut{base::SecretBytes(value), pieces});
  return pieces;
}

void PieceMemo::seed(base::BytesView key, base::BytesView value, std::vector<Piece> pieces) {
  std::lock_guard lock(mu_);
  cuts_.insert_or_assign(std::string(key.begin(), key.end()), Cut{base::SecretBytes(value), std::move(pieces)});
}

void PieceMemo::keep_only(const std::vector<base::Bytes>& keys) {
  std::lock_guard lock(mu_);
  std::erase_if(cuts_, [&](const auto& c) {
    return std::none_of(keys.begin(), keys.end(),
                        [&](const base::Bytes& k) { return base::to_string(k) == c.first; });
  });
}

CoreResult<void> save_mls_state(Store& store, const crypto::Member& member, PieceMemo* memo) {
  return store.transaction([&]() -> CoreResult<void> {
    auto had = store.kv_get(kListKey);
    if (!had) return std::unexpected(had.error());
    // What the store holds now, read in this transaction: whatever was rolled back
    // before is not taken for written. Under an unreadable list every piece is written
    // again, and those it named go first.
    std::set<Hash> stored, used;
    if (*had) {
      auto before = decode_list(**had);
      if (!before) {
        auto r = store.connection().sql_execute("DELETE FROM kv WHERE substr(key, 1, 10) = 'mls_piece:'", {});
        if (!r) return std::unexpected(r.error());
      }
      for (const auto& e : before.value_or(std::vector<Listed>())) stored.insert(e.pieces.begin(), e.pieces.end());
    }
    std::vector<Listed> listed;
    base::SecretBytes small;
    CoreResult<void> wrote;
    member.provider->read_all([&](const mls::StorageProvider::Map& map) {
      // Sized in advance: a growing buffer would leave copies of secrets behind in freed memory.
      size_t total = 8;
      uint64_t count = 0;
      for (const auto& [k, v] : map) {
        if (v.size() >= kLargeValue) continue;
        total += 16 + k.size() + v.size();
        ++count;
      }
      base::Writer w(total);
      w.u64_be(count);
      for (const auto& [k, v] : map) {
        if (v.size() >= kLargeValue) {
          Listed e{k, v.size(), {}};
          size_t at = 0;
          for (const auto& [end, h] : memo ? memo->cut(k, v) : cut_pieces(v)) {
            const base::BytesView piece = base::BytesView(v).subspan(at, end - at);
            e.pieces.push_back(h);
            if (used.insert(h).second && !stored.contains(h) && wrote) wrote = store.kv_set(piece_name(h), piece);
            at = end;
          }
          listed.push_back(std::move(e));
          continue;
        }
        w.u64_be(k.size());
        w.bytes(k);
        w.u64_be(v.size());
        w.bytes(v);
      }
      small = base::SecretBytes(w.take());
    });
    if (memo) {
      std::vector<base::Bytes> keys;
      for (const auto& e : listed) keys.push_back(e.key);
      memo->keep_only(keys);
    }
    if (!wrote) return wrote;
    for (const auto& h : stored) {
      if (used.contains(h)) continue;
      if (auto r = drop_piece(store, h); !r) return r;
    }
    if (auto r = store.kv_set(kSnapshotKey, small); !r) return r;
    if (listed.empty() && !*had) return {};
    return store.kv_set(kListKey, encode_list(listed));
  });
}

CoreResult<std::optional<base::SecretBytes>> load_mls_state(Store& store, PieceMemo* memo) {
  auto snap = store.kv_get(kSnapshotKey);
  if (!snap) return std::unexpected(snap.error());
  if (!*snap) return std::optional<base::SecretBytes>();
  base::SecretBytes small(std::move(**snap));
  auto list = store.kv_get(kListKey);
  if (!list) return std::unexpected(list.error());
  if (!*list) return std::optional<base::SecretBytes>(std::move(small));
  auto entries = decode_list(**list);
  if (!entries) return damaged("its list of pieces is unreadable");
  base::Reader r(small.view());
  auto count = r.u64_be();
  if (!count) return damaged("its snapshot is cut short");
  size_t total = small.size();
  for (const auto& e : *entries) total += 16 + e.key.size() + e.size;
  base::Writer w(total);
  w.u64_be(*count + entries->size());
  w.bytes(r.rest());
  std::vector<std::pair<size_t, std::vector<Piece>>> read;  // where each entry's value starts, its pieces
  for (const auto& e : *entries) {
    w.u64_be(e.key.size());
    w.bytes(e.key);
    w.u64_be(e.size);
    auto& pieces = read.emplace_back(w.view().size(), std::vector<Piece>()).second;
    uint64_t got = 0;
    for (const auto& h : e.pieces) {
      auto piece = store.kv_get(piece_name(h));
      if (!piece) return std::unexpected(piece.error());
      if (!*piece) return damaged("a piece is missing");
      base::SecretBytes held(std::move(**piece));
      got += held.size();
      if (crypto::blake3_hash(held.view()) != h || got > e.size) return damaged("a piece does not match its name");
      w.bytes(held.view());
      pieces.push_back({static_cast<size_t>(got), h});
    }
    if (got != e.size) return damaged("an entry is shorter than listed");
  }
  base::SecretBytes out(w.take());
  if (memo) {
    for (size_t i = 0; i < read.size(); ++i) {
      const auto& e = (*entries)[i];
      memo->seed(e.key, out.view().subspan(read[i].first, e.size), std::move(read[i].second));
    }
  }
  return std::optional<base::SecretBytes>(std::move(out));
}

}  // namespace mavo::core
