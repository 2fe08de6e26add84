/*
 * Tells whether an IP address lies in a private, local or otherwise special range. The general
 * overload picks the test by family, and the IPv6 one puts embedded IPv4 addresses through the
 * IPv4 test before it looks at its own prefixes.
 */
#include "mavo/core/fetch/private_address.h"

namespace mavo::core {
namespace {

using boost::asio::ip::address_v4;

// Takes four bytes in network order; `at` may be at most 12, as the address has 16.
address_v4 v4_at(const boost::asio::ip::address_v6::bytes_type& b, size_t at) {
  return address_v4(address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace

bool is_private_address(const address_v4& address) {
  auto [a, b, c, d] = address.to_bytes();
  (void)d;
  return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
         (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 0 && (c == 0 || c == 2)) || (a == 192 && b == 168) ||
         (a == 198 && (b == 18 || b == 19)) || (a == 198 && b == 51 && c == 100) ||
         (a == 203 && b == 0 && c == 113) || a >= 224;  // multicast 224/4 and reserved 240/4
}

bool is_private_address(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  // ::ffff:a.b.c.d decides by the mapped address alone, true or false.
  if (all_zero(b.data(), 10) && b[10] == 0xff && b[11] == 0xff) return is_private_address(v4_at(b, 12));
  if (b[0] == 0x20 && b[1] == 0x02 && is_private_address(v4_at(b, 2))) return true;  // 6to4
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && is_private_address(v4_at(b, 12))) {
    return true;  // NAT64
  }
  if (all_zero(b.data(), 12) && is_private_address(v4_at(b, 12))) return true;  // IPv4-compatible, :: and ::1
  // The mask 0xfe drops the lowest bit, so fc and fd both match.
  return (b[0] & 0xfe) == 0xfc          // unique local fc00::/7
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local fe80::/10
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // site-local fec0::/10
         || b[0] == 0xff;                // multicast
}

bool is_private_address(const boost::asio::ip::address& address) {
  return address.is_v4() ? is_private_address(address.to_v4()) : is_private_address(address.to_v6());
}

}  // namespace mavo::core
