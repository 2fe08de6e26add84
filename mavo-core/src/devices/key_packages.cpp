// This device's key packages at the relay, topped up to eight.
#include "mavo/core/engine/client.h"

namespace mavo::core {

Task<CoreResult<void>> Client::replenish_key_packages() {
  std::string own = own_address();
  auto count = co_await transport->key_package_count(std::move(own));
  uint64_t have = count.value_or(0);
  if (have >= 8) co_return CoreResult<void>{};
  std::vector<base::Bytes> built;
  for (uint64_t i = have; i < 8; ++i) {
    auto kp = member.build_key_package();
    if (!kp) co_return std::unexpected(CoreError(kp.error()));
    built.push_back(std::move(*kp));
  }
  // Their private keys are on disk before the key packages are anywhere else.
  if (auto r = save_mls_snapshot(); !r) co_return r;
  for (auto& kp : built) {
    std::string own_id = own_address();
    auto r = co_await transport->publish_key_package(std::move(own_id), std::move(kp));
    if (!r) co_return r;
  }
  co_return CoreResult<void>{};
}

}  // namespace mavo::core
