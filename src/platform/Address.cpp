// The address reader; see Address.h.
#include "platform/Address.h"

#include <algorithm>
#include <asio/ip/address.hpp>

namespace moxf {

// Turns address text into bytes and back. ParseIpAddress peels off the brackets, then the zone,
// and a ':' in what is left picks the IPv6 reader over the IPv4 one; the IPv6 reader calls the
// IPv4 one for a dotted tail. The result is built in a local and handed over only on success, so a
// refused text leaves the caller's address as it was. IpAddressText goes the other way through
// Asio, adding the zone itself. Nothing here keeps state between calls.
bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

int HexValue(char AChar) {
  if (IsDigit(AChar)) return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

namespace {

// Four decimal parts of 0..255, without leading zeros.
bool ParseV4(std::string_view AText, uint8_t* AOut) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= AText.size() || AText[i] != '.') return false;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    // At most three digits are taken, so value cannot pass 999. A fourth digit stays unread and
    // fails the next '.' check or the length check at the end.
    while (i < AText.size() && IsDigit(AText[i]) && i - start < 3)
      value = value * 10 + (AText[i++] - '0');
    // A lone "0" passes; "01" does not, so no part can be mistaken for octal.
    if (i == start || value > 255 || (i - start > 1 && AText[start] == '0')) return false;
    AOut[part] = static_cast<uint8_t>(value);
  }
  return i == AText.size();
}

// Eight groups of up to four hex digits; one "::" stands for a run of zero
// groups, and the last 32 bits may be written as an IPv4 address.
bool ParseV6(std::string_view AText, uint8_t* AOut) {
  uint16_t groups[8] = {};
  int count = 0;
  // groups holds only the groups written out, count of them; the zeros of "::" are put in after
  // the loop.
  int gapAt = -1;  // the group index where "::" stands
  size_t i = 0;
  if (AText.starts_with("::")) {
    gapAt = 0;
    i = 2;
  } else if (AText.empty() || AText[0] == ':') {
    return false;
  }
  while (i < AText.size()) {
    const size_t end = std::min(AText.find(':', i), AText.size());
    const std::string_view part = AText.substr(i, end - i);
    if (part.find('.') != std::string_view::npos) {
      uint8_t v4[4];
      // The dotted tail must end the text and fills two groups, so at most six may stand before
      // it.
      if (end != AText.size() || count > 6 || !ParseV4(part, v4)) return false;
      groups[count++] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
      groups[count++] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
      break;
    }
    // An empty part is a colon too many, as in ":::1" or "1:::2".
    if (part.empty() || part.size() > 4 || count == 8) return false;
    int value = 0;
    for (char c : part) {
      const int digit = HexValue(c);
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    groups[count++] = static_cast<uint16_t>(value);
    i = end;
    if (i == AText.size()) break;
    ++i;  // past ':'
    if (i < AText.size() && AText[i] == ':') {
      if (gapAt >= 0) return false;
      gapAt = count;
      ++i;
    } else if (i == AText.size()) {
      return false;  // a single ':' at the end
    }
  }
  // Without "::" all eight groups must be written; with it at most seven, so that it stands for at
  // least one.
  if (gapAt < 0 ? count != 8 : count > 7) return false;
  uint16_t full[8] = {};
  // The groups after the gap move to the end. "2001:db8::1" gives count 3 and gapAt 2, so tail is
  // 1: groups 0 and 1 stay in place, the 1 lands in full[7], and the rest stay zero.
  const int tail = gapAt < 0 ? 0 : count - gapAt;
  for (int g = 0; g < count - tail; ++g) full[g] = groups[g];
  for (int g = 0; g < tail; ++g) full[8 - tail + g] = groups[count - tail + g];
  for (int g = 0; g < 8; ++g) {
    AOut[2 * g] = static_cast<uint8_t>(full[g] >> 8);
    AOut[2 * g + 1] = static_cast<uint8_t>(full[g] & 0xff);
  }
  return true;
}

}  // namespace

bool ParseIpAddress(std::string_view AText, TIpAddress& AAddress) {
  TIpAddress address;
  if (AText.size() > 2 && AText.front() == '[' && AText.back() == ']') {
    AText = AText.substr(1, AText.size() - 2);
    address.Bracketed = true;
  }
  // Cut off before the family is chosen, so that a ':' or '.' in the zone has no say in it.
  if (const size_t zone = AText.find('%'); zone != std::string_view::npos) {
    address.Zone = std::string(AText.substr(zone + 1));
    AText = AText.substr(0, zone);
  }
  if (AText.find(':') == std::string_view::npos) {
    // Brackets belong to IPv6 alone.
    if (address.Bracketed || !ParseV4(AText, address.Bytes.data())) return false;
    address.Size = 4;
  } else {
    if (!ParseV6(AText, address.Bytes.data())) return false;
    address.Size = 16;
  }
  AAddress = std::move(address);
  return true;
}

TIpAddress Unmapped(const TIpAddress& AAddress) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (AAddress.Size != 16 || !std::equal(kMapped, kMapped + 12, AAddress.Bytes.begin()))
    return AAddress;
  // Starting from a fresh value also drops the brackets, which IPv4 never carries.
  TIpAddress v4;
  std::copy(AAddress.Bytes.begin() + 12, AAddress.Bytes.end(), v4.Bytes.begin());
  v4.Size = 4;
  return v4;
}

std::string IpAddressText(const TIpAddress& AAddress) {
  std::string text;
  if (AAddress.Size == 4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(AAddress.Bytes.begin(), AAddress.Bytes.begin() + 4, bytes.begin());
    text = asio::ip::address_v4(bytes).to_string();
  } else {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(AAddress.Bytes.begin(), AAddress.Bytes.end(), bytes.begin());
    text = asio::ip::address_v6(bytes).to_string();
  }
  if (!AAddress.Zone.empty()) text += "%" + AAddress.Zone;
  return text;
}

std::vector<std::string> AddressListEntries(const std::string& AText) {
  std::vector<std::string> entries;
  size_t at = 0;
  while (at < AText.size()) {
    const size_t end = std::min(AText.find_first_of(", \t", at), AText.size());
    // Separators side by side give an empty piece, which is skipped: "a, b" yields "a" and "b".
    if (end > at) entries.push_back(AText.substr(at, end - at));
    at = end + 1;
  }
  return entries;
}

}  // namespace moxf
