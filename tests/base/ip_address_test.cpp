/*
 * Checks how IP addresses are parsed, printed, matched against networks and sorted into public and
 * non-public. Text is parsed first and the later checks work on the parsed value, so strict
 * parsing is the ground for the rest. The tables probe the first and last address of a block and
 * its neighbours, where a wrong prefix length or comparison would show. An IPv4 address carried
 * inside an IPv6 one is unwrapped for the non-public check, but not for network membership.
 */
#include <gtest/gtest.h>

#include "base/ip_address.h"

namespace rorer_edazuri::base {
namespace {

TEST(IpAddress, StrictTextFormsOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"FE80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs is compressed
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},              // the longer run wins
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},         // a single zero group stays
      {"::ffff:10.0.0.1", "::ffff:a00:1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1::", "1::"},
  };
  for (const auto& [text, canonical] : good) {
    auto address = IpAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->to_string(), canonical) << text;
  }
  // Text for people may keep the IPv4 address of a mapped address dotted; other addresses are the same.
  EXPECT_EQ(IpAddress::parse("::ffff:7f00:1")->to_string(IpAddress::MappedTail::Dotted), "::ffff:127.0.0.1");
  // The dotted option applies to mapped addresses and leaves this NAT64 one in hexadecimal.
  EXPECT_EQ(IpAddress::parse("64:ff9b::7f00:1")->to_string(IpAddress::MappedTail::Dotted), "64:ff9b::7f00:1");
  // Some of these are addresses to a looser reader: 2130706433 and 0x7f.0.0.1 can both mean
  // 127.0.0.1. Refusing them keeps two readers from disagreeing about one text. Brackets, zones,
  // ports and trailing spaces are for the caller to strip.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.256", "0x7f.0.0.1", "2130706433", "1.2.3.4 ",
                          "[::1]", "::1%eth0", "1:2:3:4:5:6:7:8:9", "1::2::3", ":1::", "::ffff:1.2.3", "::01.2.3.4",
                          "::1.2.3.4:5", "12345::", "g::"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
}

TEST(IpAddress, EmbeddedIpv4OfMappedAndNat64Only) {
  // The last two groups hold the four bytes: 7f00:1 is 7f, 00, 00, 01, or 127.0.0.1.
  EXPECT_EQ(IpAddress::parse("::ffff:7f00:1")->embedded_ipv4(), IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(IpAddress::parse("64:ff9b::a00:1")->embedded_ipv4(), IpAddress::v4(10, 0, 0, 1));
  // Near misses of the two prefixes: no ffff group, a different NAT64 prefix, and fffe for ffff.
  // The 2002 address does carry IPv4 bytes, but in a form that is not unwrapped.
  for (const char* other : {"::10.0.0.1", "64:ff9b:1::1", "::fffe:7f00:1", "2002:c000:204::1"}) {
    EXPECT_FALSE(IpAddress::parse(other)->embedded_ipv4()) << other;
  }
  // A plain IPv4 address embeds nothing; it does not answer itself.
  EXPECT_FALSE(IpAddress::v4(127, 0, 0, 1).embedded_ipv4());
}

TEST(IpNetwork, MembershipAtTheBlockEdges) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"100.64.0.0/10", "100.64.0.0", true},   {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false}, {"100.64.0.0/10", "100.63.255.255", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true}, {"2001:db8::/32", "2001:db9::", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // another family is never inside
      {"0.0.0.0/0", "203.0.113.9", true},      {"192.168.1.7", "192.168.1.7", true},
      {"192.168.1.7", "192.168.1.8", false},   {"fe80::/10", "febf::1", true}, {"fe80::/10", "fec0::1", false},
  };
  for (const auto& c : cases) {
    auto network = IpNetwork::parse(c.network);
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network->contains(*IpAddress::parse(c.address)), c.inside) << c.network << " " << c.address;
  }
  // The length must be a plain number within the family's width, 32 or 128, and the address before
  // the slash may not be left out.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/a", "/8", "10.0.0.0/-1"}) {
    EXPECT_FALSE(IpNetwork::parse(bad)) << bad;
  }
}

// Each block of the table at its first and last address, and the public neighbours just outside.
TEST(NonPublicAddresses, Ipv4TableEdges) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", true},           {"0.255.255.255", true},     {"1.0.0.0", false},
      {"9.255.255.255", false},    {"10.0.0.0", true},          {"10.255.255.255", true},
      {"11.0.0.0", false},         {"100.63.255.255", false},   {"100.64.0.0", true},
      {"100.127.255.255", true},   {"100.128.0.0", false},      {"126.255.255.255", false},
      {"127.0.0.0", true},         {"127.255.255.255", true},   {"128.0.0.0", false},
      {"169.253.255.255", false},  {"169.254.0.0", true},       {"169.254.255.255", true},
      {"169.255.0.0", false},      {"172.15.255.255", false},   {"172.16.0.0", true},
      {"172.31.255.255", true},    {"172.32.0.0", false},       {"191.255.255.255", false},
      {"192.0.0.0", true},         {"192.0.0.255", true},       {"192.0.1.0", false},
      {"192.0.2.0", true},         {"192.0.2.255", true},       {"192.0.3.0", false},
      {"192.167.255.255", false},  {"192.168.0.0", true},       {"192.168.255.255", true},
      {"192.169.0.0", false},      {"198.17.255.255", false},   {"198.18.0.0", true},
      {"198.19.255.255", true},    {"198.20.0.0", false},       {"198.51.99.255", false},
      {"198.51.100.0", true},      {"198.51.100.255", true},    {"198.51.101.0", false},
      {"203.0.112.255", false},    {"203.0.113.0", true},       {"203.0.113.255", true},
      {"203.0.114.0", false},      {"223.255.255.255", false},  {"224.0.0.0", true},
      {"240.0.0.1", true},         {"255.255.255.255", true},   {"93.184.216.34", false},
  };
  for (const auto& [text, non_public] : cases) {
    // For IPv4 the family's own check and the general one must agree.
    EXPECT_EQ(is_non_public_ipv4(*IpAddress::parse(text)), non_public) << text;
    EXPECT_EQ(is_non_public_ip(*IpAddress::parse(text)), non_public) << text;
  }
  // The benchmarking block spans 198.18 and 198.19, so 198.20 is just past its end.
  EXPECT_TRUE(is_benchmarking_ipv4(*IpAddress::parse("198.19.0.7")));
  EXPECT_FALSE(is_benchmarking_ipv4(*IpAddress::parse("198.20.0.7")));
}

TEST(NonPublicAddresses, Ipv6Rules) {
  const std::pair<const char*, bool> cases[] = {
      {"::", true},
      {"::1", true},
      {"1fff:ffff::1", true},  // below 2000::/3
      {"2000::", false},
      {"2001::1", true},       // 2001::/23
      {"2001:1ff::1", true},
      {"2001:200::1", false},
      {"2001:db8::1", true},
      {"2001:db9::1", false},
      {"2002::1", true},
      {"2003::1", false},
      {"2606:4700::1111", false},
      {"3fef:ffff::1", false},
      {"3ff0::1", true},
      {"3fff:ffff::1", true},
      {"4000::1", true},
      {"fc00::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"::ffff:10.0.0.1", true},    // judged by the IPv4 address
      {"::ffff:93.184.216.34", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::5db8:d822", false},
      {"64:ff9b:1::1", true},       // outside the NAT64 prefix: outside 2000::/3
      {"::10.0.0.1", true},         // the old compatible form is not mapped: outside 2000::/3
  };
  for (const auto& [text, non_public] : cases) {
    EXPECT_EQ(is_non_public_ipv6(*IpAddress::parse(text)), non_public) << text;
    EXPECT_EQ(is_non_public_ip(*IpAddress::parse(text)), non_public) << text;
  }
  EXPECT_FALSE(is_non_public_ipv6(IpAddress::v4(10, 0, 0, 1)));  // IPv4 is judged by the other table
}

}  // namespace
}  // namespace rorer_edazuri::base
