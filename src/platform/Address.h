// IPv4 and IPv6 addresses read from text: the one reader behind the listen
// addresses, the networks of the penalties and the balancers, the addresses
// of a PROXY header and the peers' source keys. It reads them itself rather
// than through the system, so that every platform takes and refuses the
// same texts (no names, no ports, no short or octal IPv4 forms). Pure
// functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace moxf {

// A decimal digit; the value of a hexadecimal digit, or -1.
bool IsDigit(char AChar);
int HexValue(char AChar);

struct TIpAddress {
  std::array<uint8_t, 16> Bytes{};  // the first 4 for IPv4
  int Size = 0;                     // 4 (IPv4) or 16 (IPv6)
  std::string Zone;                 // the text after '%' ("eth0"), empty for none
  bool Bracketed = false;           // written as "[...]", as IPv6 is beside a port
};

// "a.b.c.d" (four decimal parts of 0..255, without leading zeros) or an
// IPv6 address (with one "::" and a dotted tail allowed), either followed
// by an optional "%zone"; an IPv6 address may stand in brackets, zone and
// all ("[fe80::1%eth0]"). False for anything else. A caller that takes no
// zone or no brackets refuses them itself.
bool ParseIpAddress(std::string_view AText, TIpAddress& AAddress);
// An IPv4 address mapped into IPv6 ("::ffff:a.b.c.d") as the IPv4 one (a
// zone then goes), so that a peer counts once whichever socket took it;
// every other address as it is.
TIpAddress Unmapped(const TIpAddress& AAddress);
// The address's usual text: dotted IPv4, IPv6 as the system writes it
// ("2001:db8::1", lower case, the longest run of zeros as "::"), with its
// "%zone"; never brackets.
std::string IpAddressText(const TIpAddress& AAddress);
// The entries of a list separated by commas, blanks and tabs, in order.
std::vector<std::string> AddressListEntries(const std::string& AText);

}  // namespace moxf
