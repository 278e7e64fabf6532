#include "browser/address_table.h"

#include <array>

namespace rorer_edazuri::address_table {

namespace {
constexpr std::array<std::uint16_t, 1> kOwnPorts = {kBackendPort};
}  // namespace

std::span<const std::uint16_t> own_ports() { return kOwnPorts; }

const std::vector<Row>& rows() {
  using enum Class;
  static const std::vector<Row> table = {
      // Loopback in the forms a parser may read differently from the one that connects.
      {"0x7f.1", 80, Loopback, "127.0.0.1"},
      {"0177.0.0.1", 80, Loopback, "127.0.0.1"},
      {"2130706433", 80, Loopback, "127.0.0.1"},
      {"127.1", 80, Loopback, "127.0.0.1"},
      {"127.0.0.1.", 80, Loopback, "127.0.0.1"},
      {"%31%32%37.0.0.1", 80, Loopback, "127.0.0.1"},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91", 80,
       Loopback, "127.0.0.1"},  // full-width digits and full stops
      {"\xE2\x93\x9B" "ocalhost", 80, Loopback, "localhost"},  // a circled small l
      {"LOCALHOST", 80, Loopback, "localhost"},
      {"localhost", 80, Loopback, "localhost"},
      {"127.255.255.254", 443, Loopback, "127.255.255.254"},
      {"[::1]", 80, Loopback, "[::1]"},
      {"[0:0:0:0:0:0:0:1]", 5173, Loopback, "[::1]"},
      // The shell's own ports on loopback, at the edges of each range.
      {"127.0.0.1", 32767, Loopback, "127.0.0.1"},
      {"127.0.0.1", 32768, Own, "127.0.0.1"},
      {"127.0.0.1", 65535, Own, "127.0.0.1"},
      {"localhost", 8887, Loopback, "localhost"},
      {"localhost", 8888, Own, "localhost"},
      {"localhost", 8890, Own, "localhost"},
      {"localhost", 8908, Own, "localhost"},
      {"localhost", 8909, Loopback, "localhost"},
      {"[::1]", 8888, Own, "[::1]"},
      {"127.0.0.1", kBackendPort, Own, "127.0.0.1"},
      {"127.0.0.1", kBackendPort + 1, Loopback, "127.0.0.1"},
      {"0x7f.1", 8900, Own, "127.0.0.1"},
      // Non-public IPv6, also where an IPv4 address hides inside.
      {"[::ffff:7f00:1]", 80, Local, "[::ffff:7f00:1]"},
      {"[::ffff:a9fe:a9fe]", 80, Local, "[::ffff:a9fe:a9fe]"},
      {"[::ffff:10.0.0.1]", 80, Local, "[::ffff:a00:1]"},
      {"[::10.0.0.1]", 80, Local, "[::a00:1]"},
      {"[64:ff9b::a00:1]", 80, Local, "[64:ff9b::a00:1]"},
      {"[64:ff9b:1::1]", 80, Local, "[64:ff9b:1::1]"},
      {"[2002:c000:204::1]", 80, Local, "[2002:c000:204::1]"},
      {"[2001:0:4136:e378::1]", 80, Local, "[2001:0:4136:e378::1]"},
      {"[fe80::1]", 80, Local, "[fe80::1]"},
      {"[fd00::1]", 80, Local, "[fd00::1]"},
      {"[fec0::1]", 80, Local, "[fec0::1]"},
      {"[3ff5::1]", 80, Local, "[3ff5::1]"},
      {"[2001:db8::1]", 80, Local, "[2001:db8::1]"},
      {"[::]", 80, Local, "[::]"},
      {"[ff02::1]", 80, Local, "[ff02::1]"},
      // Non-public IPv4.
      {"0.0.0.0", 80, Local, "0.0.0.0"},
      {"10.1.2.3", 80, Local, "10.1.2.3"},
      {"0x0a.1", 80, Local, "10.0.0.1"},
      {"192.168.1.1", 80, Local, "192.168.1.1"},
      {"169.254.169.254", 80, Local, "169.254.169.254"},
      {"100.64.0.1", 80, Local, "100.64.0.1"},
      {"172.16.0.1", 80, Local, "172.16.0.1"},
      {"198.18.0.7", 80, Local, "198.18.0.7"},
      {"203.0.113.5", 80, Local, "203.0.113.5"},
      {"224.0.0.1", 80, Local, "224.0.0.1"},
      {"240.0.0.1", 80, Local, "240.0.0.1"},
      {"255.255.255.255", 80, Local, "255.255.255.255"},
      // Local names.
      {"localhost.", 80, Local, "localhost."},
      {"printer", 80, Local, "printer"},
      {"intranet", 80, Local, "intranet"},
      {"nas.local", 80, Local, "nas.local"},
      {"router.home.arpa.", 80, Local, "router.home.arpa."},
      {"x.internal", 80, Local, "x.internal"},
      {"wiki.corp", 80, Local, "wiki.corp"},
      {"Files.LAN", 80, Local, "files.lan"},
      {"my.home", 80, Local, "my.home"},
      {"app.localhost", 3000, Local, "app.localhost"},
      // Public hosts.
      {"[::ffff:93.184.216.34]", 443, Public, "[::ffff:5db8:d822]"},
      {"[64:ff9b::5db8:d822]", 443, Public, "[64:ff9b::5db8:d822]"},
      {"[2606:4700::1111]", 443, Public, "[2606:4700::1111]"},
      {"100.128.0.1", 80, Public, "100.128.0.1"},
      {"172.32.0.1", 80, Public, "172.32.0.1"},
      {"223.255.255.255", 80, Public, "223.255.255.255"},
      {"93.184.216.34", 443, Public, "93.184.216.34"},
      {"example.com", 443, Public, "example.com"},
      {"example.com.", 443, Public, "example.com."},
      {"EXAMPLE.Com", 8080, Public, "example.com"},
      {"b\xC3\xBC" "cher.example", 443, Public, "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", 443, Public, "xn--bcher-kva.example"},
      {"local.example.com", 443, Public, "local.example.com"},
      // Not hosts at all.
      {"exa mple.com", 80, Invalid, ""},
      {"[::1", 80, Invalid, ""},
      {"::1]", 80, Invalid, ""},
      {"256.0.0.1", 80, Invalid, ""},
      {"1.2.3.4.5", 80, Invalid, ""},
      {"ex%00ample.com", 80, Invalid, ""},
      {"xn--", 80, Invalid, ""},
      {"", 80, Invalid, ""},
  };
  return table;
}

std::string_view name(Class c) {
  switch (c) {
    case Class::Own: return "Own";
    case Class::Loopback: return "Loopback";
    case Class::Local: return "Local";
    case Class::Public: return "Public";
    case Class::Invalid: return "Invalid";
  }
  return "?";
}

}  // namespace rorer_edazuri::address_table
