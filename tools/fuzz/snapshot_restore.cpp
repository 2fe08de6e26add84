// Restoring a member from a snapshot, as read back from the local database: the first
// 32 bytes are the signature public key it is restored under, the rest the snapshot.
// A restored member loads each group it holds and uses it once, and its own snapshot
// restores to the same state.
#include "fuzz_check.h"
#include "mavo/crypto/member.h"

using base::Bytes;
using mavo::fuzz::check;
namespace crypto = mavo::crypto;

namespace {

// The storage keeps each part of a group's state under "mls/", kind byte 3, the group
// id, a part byte and the id's length in four big-endian bytes.
constexpr std::string_view kGroupKey = "mls/\x03";

std::vector<Bytes> group_ids(const mls::StorageProvider& storage) {
  std::vector<Bytes> ids;
  storage.read_all([&](const mls::StorageProvider::Map& map) {
    for (const auto& [key, value] : map) {
      if (!base::to_string(key).starts_with(kGroupKey) || key.size() < kGroupKey.size() + 5) continue;
      const size_t n = key.size() - kGroupKey.size() - 5;
      const uint8_t* len = key.data() + key.size() - 4;
      const size_t stored = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | len[3];
      if (stored != n) continue;
      Bytes id(key.begin() + kGroupKey.size(), key.begin() + static_cast<std::ptrdiff_t>(kGroupKey.size() + n));
      if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
    }
  });
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const auto sig_pub = mavo::fuzz::input(data, 32);
  const auto snapshot = mavo::fuzz::input(data + 32, size - 32);
  auto member = crypto::Member::restore("fuzz", sig_pub, snapshot);
  if (!member) return 0;

  auto again = member->snapshot();
  check(again.has_value(), "a restored member takes a snapshot");
  auto second = crypto::Member::restore("fuzz", sig_pub, *again);
  check(second && second->snapshot() == again, "a snapshot restores to the same state");

  for (const auto& id : group_ids(*member->provider)) {
    auto group = member->load_group(id);
    if (group) (void)member->encrypt_message(*group, base::as_bytes("restored"));
  }
  (void)member->build_key_package();
  return 0;
}
