// The PROXY protocol header; see ProxyHeader.h.
#include "platform/ProxyHeader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/Address.h"

namespace moxf {

namespace {

constexpr char kV1Sig[] = "PROXY ";
constexpr size_t kV1SigLen = 6;
constexpr char kV2Sig[] = "\r\n\r\n\0\r\nQUIT\n";
constexpr size_t kV2SigLen = 12;

// How far AData agrees with ASig: Full when it holds all of it.
TProxySignature Against(const char* AData, size_t ALen, const char* ASig, size_t ASigLen) {
  const size_t n = std::min(ALen, ASigLen);
  if (std::memcmp(AData, ASig, n) != 0) return TProxySignature::None;
  return n == ASigLen ? TProxySignature::Full : TProxySignature::Partial;
}

// The usual text of an address; a mapped IPv6 one as its IPv4 address, the
// way a direct IPv4 peer shows, so that limits and penalties count it once.
std::string Usual(const TIpAddress& AAddress) { return IpAddressText(Unmapped(AAddress)); }

// An address of a v1 line, of the family its protocol names; no brackets,
// and a zone only where the caller looks for it (IPv6).
bool ReadV1Address(const std::string& AText, bool AV4, TIpAddress& AAddress) {
  return ParseIpAddress(AText, AAddress) && !AAddress.Bracketed && (AAddress.Size == 4) == AV4 &&
         (!AV4 || AText.find('%') == std::string::npos);
}

// A decimal port without sign or leading zero, 0..65535.
bool ReadPort(const std::string& AText, int& APort) {
  if (AText.empty() || AText.size() > 5) return false;
  if (AText.size() > 1 && AText[0] == '0') return false;
  int value = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  APort = value;
  return true;
}

TProxyParse Bad(std::string& AWhy, const char* AText) {
  AWhy = AText;
  return TProxyParse::Malformed;
}

TProxyParse ParseV1(const char* AData, size_t ALen, TProxyHeader& AHeader, std::string& AWhy) {
  const char* end = static_cast<const char*>(std::memchr(AData, '\n', std::min(ALen, kProxyV1Max)));
  if (!end) {
    if (ALen >= kProxyV1Max) return Bad(AWhy, "v1 line longer than 107 bytes");
    return TProxyParse::Incomplete;
  }
  const size_t lineLen = static_cast<size_t>(end - AData) + 1;
  if (lineLen < 2 || AData[lineLen - 2] != '\r') return Bad(AWhy, "v1 line not ended by CRLF");
  // The fields between "PROXY " and "\r\n", each after one blank.
  std::vector<std::string> fields;
  const std::string body(AData + kV1SigLen, lineLen - kV1SigLen - 2);
  size_t at = 0;
  for (;;) {
    const size_t blank = body.find(' ', at);
    fields.push_back(body.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  AHeader = {};
  AHeader.Length = lineLen;
  // The balancer does not know the client's address: the peer stays.
  if (fields[0] == "UNKNOWN") return TProxyParse::Complete;
  const bool v4 = fields[0] == "TCP4";
  if (!v4 && fields[0] != "TCP6") return Bad(AWhy, "v1 protocol neither TCP4, TCP6 nor UNKNOWN");
  if (fields.size() != 5) return Bad(AWhy, "v1 line without four fields after the protocol");
  for (size_t i = 1; i < 5; ++i)
    if (fields[i].empty()) return Bad(AWhy, "v1 field empty");
  TIpAddress source, dest;
  if (!ReadV1Address(fields[1], v4, source)) return Bad(AWhy, "v1 source address does not read");
  if (!ReadV1Address(fields[2], v4, dest)) return Bad(AWhy, "v1 destination address does not read");
  if (!v4 && (fields[1].find('%') != std::string::npos || fields[2].find('%') != std::string::npos))
    return Bad(AWhy, "v1 address with a zone");
  int sourcePort = 0, destPort = 0;
  if (!ReadPort(fields[3], sourcePort) || !ReadPort(fields[4], destPort))
    return Bad(AWhy, "v1 port does not read");
  AHeader.HasAddress = true;
  AHeader.Address = Usual(source);
  AHeader.Port = sourcePort;
  return TProxyParse::Complete;
}

TProxyParse ParseV2(const unsigned char* AData, size_t ALen, TProxyHeader& AHeader,
                    std::string& AWhy) {
  if (ALen >= 13 && (AData[12] >> 4) != 2) return Bad(AWhy, "v2 version not 2");
  if (ALen >= 13 && (AData[12] & 0x0F) > 1) return Bad(AWhy, "v2 command neither LOCAL nor PROXY");
  if (ALen < kProxyV2Fixed) return TProxyParse::Incomplete;
  const bool local = (AData[12] & 0x0F) == 0;
  const unsigned family = AData[13];
  const size_t len = (size_t{AData[14]} << 8) | AData[15];
  // Checked before the rest has come: a header that cannot be right is
  // refused without waiting for it.
  size_t needed = 0;
  if (!local) {
    if (family == 0x11)
      needed = 12;  // INET over STREAM: two addresses of 4 bytes, two ports
    else if (family == 0x21)
      needed = 36;  // INET6 over STREAM: two addresses of 16 bytes, two ports
    else if (family != 0x00)
      return Bad(AWhy, "v2 family neither INET nor INET6 over STREAM");
    if (len < needed) return Bad(AWhy, "v2 address block shorter than its family's");
  }
  if (ALen < kProxyV2Fixed + len) return TProxyParse::Incomplete;
  AHeader = {};
  // What follows the addresses (TLVs) is skipped with them.
  AHeader.Length = kProxyV2Fixed + len;
  if (local || family == 0x00) return TProxyParse::Complete;
  const unsigned char* block = AData + kProxyV2Fixed;
  TIpAddress source;
  source.Size = family == 0x11 ? 4 : 16;
  std::copy(block, block + source.Size, source.Bytes.begin());
  const size_t portAt = family == 0x11 ? 8 : 32;
  AHeader.HasAddress = true;
  AHeader.Address = Usual(source);
  AHeader.Port = (int{block[portAt]} << 8) | block[portAt + 1];
  return TProxyParse::Complete;
}

}  // namespace

TProxySignature MatchProxySignature(const char* AData, size_t ALen) {
  const TProxySignature v1 = Against(AData, ALen, kV1Sig, kV1SigLen);
  const TProxySignature v2 = Against(AData, ALen, kV2Sig, kV2SigLen);
  if (v1 == TProxySignature::Full || v2 == TProxySignature::Full) return TProxySignature::Full;
  if (v1 == TProxySignature::Partial || v2 == TProxySignature::Partial)
    return TProxySignature::Partial;
  return TProxySignature::None;
}

TProxyParse ParseProxyHeader(const char* AData, size_t ALen, TProxyHeader& AHeader,
                             std::string& AWhy) {
  if (ALen == 0) return TProxyParse::Incomplete;
  if (Against(AData, ALen, kV1Sig, kV1SigLen) == TProxySignature::Full)
    return ParseV1(AData, ALen, AHeader, AWhy);
  if (Against(AData, ALen, kV2Sig, kV2SigLen) == TProxySignature::Full)
    return ParseV2(reinterpret_cast<const unsigned char*>(AData), ALen, AHeader, AWhy);
  if (MatchProxySignature(AData, ALen) == TProxySignature::Partial) return TProxyParse::Incomplete;
  return Bad(AWhy, "no PROXY header signature");
}

}  // namespace moxf
