#include <gtest/gtest.h>

#include "mavo/core/fetch/private_address.h"

using mavo::core::is_private_address;

TEST(PrivateAddress, Table) {
  struct Case {
    const char* address;
    bool is_private;
  };
  const Case cases[] = {
      // IPv4 ranges and their edges.
      {"0.0.0.0", true},          {"0.255.255.255", true},     {"1.0.0.0", false},
      {"9.255.255.255", false},   {"10.0.0.1", true},          {"11.0.0.0", false},
      {"100.63.255.255", false},  {"100.64.0.0", true},        {"100.127.255.255", true},
      {"100.128.0.0", false},     {"127.0.0.1", true},         {"127.255.255.254", true},
      {"169.254.169.254", true},  {"169.253.0.1", false},      {"169.255.0.1", false},
      {"172.15.0.1", false},      {"172.16.0.1", true},        {"172.31.255.255", true},
      {"172.32.0.1", false},      {"192.0.2.1", true},         {"192.0.3.1", false},
      {"192.0.1.255", false},     {"192.168.1.1", true},       {"192.169.0.1", false},
      {"198.17.255.255", false},  {"198.18.0.0", true},        {"198.19.255.255", true},
      {"198.20.0.0", false},      {"198.51.100.7", true},      {"198.51.101.7", false},
      {"203.0.113.9", true},      {"203.0.114.9", false},      {"224.0.0.1", true},
      {"239.255.255.255", true},  {"223.255.255.255", false},  {"240.0.0.1", true},         {"255.255.255.255", true},
      {"8.8.8.8", false},         {"192.0.0.0", true},         {"192.0.0.170", true},
      {"192.0.0.255", true},      {"191.255.255.255", false},
      // IPv4-mapped: the mapped address alone decides.
      {"::ffff:8.8.8.8", false},  {"::ffff:127.0.0.1", true},  {"::ffff:10.1.2.3", true},
      {"::ffff:0.0.0.0", true},   {"::ffff:224.0.0.251", true}, {"::ffff:192.0.0.8", true},
      // 6to4 and NAT64.
      {"2002:0a00:0001::", true}, {"2002:0808:0808::", false}, {"2002:c0a8:0101::1", true},
      {"64:ff9b::c0a8:0101", true}, {"64:ff9b::808:808", false}, {"64:ff9b::7f00:1", true},
      // IPv4-compatible, unspecified and loopback.
      {"::", true},               {"::1", true},               {"::8.8.8.8", false},
      {"::10.0.0.1", true},
      // Native IPv6 ranges.
      {"fe80::1", true},          {"febf::1", true},           {"fec0::1", true},
      {"feff:ffff::1", true},
      {"fd00::1", true},          {"fc00::1", true},           {"fe00::1", false},
      {"ff02::1", true},          {"ff00::", true},            {"2001:db8::1", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : cases) {
    auto a = boost::asio::ip::make_address(c.address);
    EXPECT_EQ(is_private_address(a), c.is_private) << c.address;
  }
}
