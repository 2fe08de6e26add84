#pragma once
// Whether one resolved address belongs to this machine, a local or shared network, or a
// reserved range: fetches of addresses that come from outside must never reach one.
#include "mavo/wire/asio.h"

namespace mavo::core {

bool is_private_address(const boost::asio::ip::address_v4& address);
// IPv4-mapped, 6to4, NAT64 and IPv4-compatible forms are judged by the IPv4 inside.
bool is_private_address(const boost::asio::ip::address_v6& address);
bool is_private_address(const boost::asio::ip::address& address);

}  // namespace mavo::core
