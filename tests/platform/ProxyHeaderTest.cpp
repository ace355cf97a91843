// The PROXY protocol header as a balancer sends it: v1 and v2, both
// families, the health check's LOCAL and v1's UNKNOWN, TLVs skipped, a
// header arriving in pieces, and headers that must be refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ProxyHeader.h"

namespace moxf {
namespace {

// Feeds hand-built headers to ParseProxyHeader and MatchProxySignature and checks the verdict, the
// decoded source address and the header's length. v1 headers are text literals, while v2 headers
// are put together by V2 from the signature, its two leading bytes and an address block. The
// parser must tell a header that is cut short (Incomplete) from one that no further bytes can mend
// (Malformed). The tests share only constants, so they run in any order. The signature is given
// its length, 12, because its fifth byte is a NUL, where a string made from the plain literal
// would end.
const std::string kSig2("\r\n\r\n\0\r\nQUIT\n", 12);

// Takes ints so that values above 127, such as 0xC3, can be listed without a narrowing error where
// char is signed. Zeros are kept, since the string grows by one byte per element.
std::string Bytes(std::initializer_list<int> AList) {
  std::string s;
  for (int b : AList) s += static_cast<char>(b);
  return s;
}

// A v2 header: version and command byte, family byte, then ABlock with its length.
std::string V2(int AVerCmd, int AFamily, const std::string& ABlock) {
  // The length goes out high byte first: kInet with kTlvs is 12 + 11 = 23 bytes, so 0x00 0x17. Two
  // bytes hold at most 65535, so a block must not be longer than that.
  return kSig2 + Bytes({AVerCmd, AFamily, static_cast<int>(ABlock.size() >> 8),
                        static_cast<int>(ABlock.size() & 0xFF)}) +
         ABlock;
}

// Source address, destination address, source port, destination port: 0xC350 is 50000 and 0x0812
// is 2066. Only the source pair is expected back from the parser.
const std::string kInet = Bytes({192, 0, 2, 7, 10, 0, 0, 1, 0xC3, 0x50, 0x08, 0x12});  // port 50000
// The same order with 16-byte addresses, 36 bytes in all; 0x04D2 is 1234.
const std::string kInet6 =
    Bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09,  // 2001:db8::9
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0xD2, 0x08, 0x12});  // port 1234
const std::string kMapped =
    Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 51, 100, 4,  // ::ffff:198.51.100.4
           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50, 0x08, 0x12});
// Two TLVs (an ALPN and a unique id) after the addresses.
const std::string kTlvs = Bytes({0x01, 0x00, 0x02, 'h', '2', 0x05, 0x00, 0x03, 'a', 'b', 'c'});

// Header is a std::string because v2 headers contain NULs. Where HasAddress is false, Address is
// empty and Port 0; port 0 alone does not mean that, as one v1 case has an address with port 0.
struct TGood {
  const char* Name;
  std::string Header;
  bool HasAddress;
  const char* Address;
  int Port;
};

// The longest v1 case is 104 bytes with its CR LF, so the parser's limit on a line must leave room
// for it.
std::vector<TGood> GoodHeaders() {
  return {
      {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 50000 2066\r\n", true, "192.0.2.7", 50000},
      {"v1 TCP6", "PROXY TCP6 2001:db8::9 ::1 1234 2066\r\n", true, "2001:db8::9", 1234},
      {"v1 TCP6 mapped", "PROXY TCP6 ::ffff:198.51.100.4 ::1 80 2066\r\n", true, "198.51.100.4",
       80},
      {"v1 port 0 and 65535", "PROXY TCP4 192.0.2.7 10.0.0.1 0 65535\r\n", true, "192.0.2.7", 0},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", false, "", 0},
      {"v1 UNKNOWN with fields", "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", false, "", 0},
      {"v1 longest", "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                     "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
       true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
      {"v2 PROXY INET", V2(0x21, 0x11, kInet), true, "192.0.2.7", 50000},
      {"v2 PROXY INET6", V2(0x21, 0x21, kInet6), true, "2001:db8::9", 1234},
      {"v2 PROXY INET6 mapped", V2(0x21, 0x21, kMapped), true, "198.51.100.4", 80},
      {"v2 PROXY INET with TLVs", V2(0x21, 0x11, kInet + kTlvs), true, "192.0.2.7", 50000},
      {"v2 LOCAL (health check)", V2(0x20, 0x00, ""), false, "", 0},
      {"v2 LOCAL with addresses", V2(0x20, 0x11, kInet), false, "", 0},
      {"v2 LOCAL of any family", V2(0x20, 0x31, std::string(216, 'x')), false, "", 0},
      {"v2 PROXY UNSPEC", V2(0x21, 0x00, kTlvs), false, "", 0},
  };
}

TEST(ProxyHeaderTest, ReadsEachGoodHeaderWholeAndInEveryPiece) {
  // Bytes of the connection itself follow the header, so the parser must stop at the header's own
  // end and not at the end of the buffer.
  const std::string after = "O\x01\x02rest of the connection";
  for (const TGood& c : GoodHeaders()) {
    SCOPED_TRACE(c.Name);
    const std::string bytes = c.Header + after;
    TProxyHeader h;
    std::string why;
    ASSERT_EQ(ParseProxyHeader(bytes.data(), bytes.size(), h, why), TProxyParse::Complete) << why;
    // Length tells where the connection's own data begins. It includes skipped TLVs: with kInet
    // and kTlvs it is 12 + 4 + 23 = 39.
    EXPECT_EQ(h.Length, c.Header.size());
    EXPECT_EQ(h.HasAddress, c.HasAddress);
    EXPECT_EQ(h.Address, c.Address);
    EXPECT_EQ(h.Port, c.Port);
    // Every cut short of the whole header waits for more.
    for (size_t n = 0; n < c.Header.size(); ++n)
      ASSERT_EQ(ParseProxyHeader(bytes.data(), n, h, why), TProxyParse::Incomplete)
          << "cut at " << n;
  }
}

// Each case must be refused outright, not answered with Incomplete. That matters most for "v1 too
// long", which has no line end: after 131 bytes the parser must give up instead of waiting for
// one.
TEST(ProxyHeaderTest, RefusesMalformedHeaders) {
  // One byte less than the 36 that two IPv6 addresses and two ports take.
  std::string inet6Short = kInet6.substr(0, 35);
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"no signature", "O\x00\x00"},
      {"v1 signature in lower case", "proxy TCP4 192.0.2.7 10.0.0.1 1 2\r\n"},
      {"v1 without CR", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2\n"},
      {"v1 too long", "PROXY TCP4 " + std::string(120, '1')},
      {"v1 too long with end", "PROXY UNKNOWN " + std::string(100, ' ') + "\r\n"},
      {"v1 unknown protocol", "PROXY UDP4 192.0.2.7 10.0.0.1 1 2\r\n"},
      {"v1 empty", "PROXY \r\n"},
      {"v1 missing port", "PROXY TCP4 192.0.2.7 10.0.0.1 1\r\n"},
      {"v1 extra field", "PROXY TCP4 192.0.2.7 10.0.0.1 1 2 3\r\n"},
      {"v1 two blanks", "PROXY TCP4  192.0.2.7 10.0.0.1 1 2\r\n"},
      {"v1 bad IPv4", "PROXY TCP4 192.0.2.300 10.0.0.1 1 2\r\n"},
      {"v1 host name", "PROXY TCP4 example.org 10.0.0.1 1 2\r\n"},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"v1 IPv4 under TCP6", "PROXY TCP6 192.0.2.7 10.0.0.1 1 2\r\n"},
      {"v1 IPv6 with zone", "PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n"},
      {"v1 port too big", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 2\r\n"},
      {"v1 port signed", "PROXY TCP4 192.0.2.7 10.0.0.1 +1 2\r\n"},
      {"v1 port leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 01 2\r\n"},
      {"v1 port letters", "PROXY TCP4 192.0.2.7 10.0.0.1 1a 2\r\n"},
      {"v2 version 1", V2(0x11, 0x11, kInet)},
      {"v2 version 3", V2(0x31, 0x11, kInet)},
      {"v2 unknown command", V2(0x22, 0x11, kInet)},
      {"v2 INET block too short", V2(0x21, 0x11, kInet.substr(0, 11))},
      {"v2 INET6 block too short", V2(0x21, 0x21, inet6Short)},
      {"v2 INET6 with INET's length", V2(0x21, 0x21, kInet)},
      {"v2 over DGRAM", V2(0x21, 0x12, kInet)},
      {"v2 UNIX family", V2(0x21, 0x31, std::string(216, 'x'))},
      {"v2 unknown family", V2(0x21, 0x41, kInet)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Both are made anew for each case, so a reason found in why comes from this very call and not
    // from an earlier one.
    TProxyHeader h;
    std::string why;
    EXPECT_EQ(ParseProxyHeader(c.Bytes.data(), c.Bytes.size(), h, why), TProxyParse::Malformed);
    EXPECT_FALSE(why.empty());
  }
}

TEST(ProxyHeaderTest, RefusesABadV2HeaderBeforeItsBlockArrives) {
  // Only the fixed part of a header that announces too short a block: the
  // balancer's connection need not wait for bytes that cannot help.
  const std::string head = V2(0x21, 0x21, kInet).substr(0, kProxyV2Fixed);
  TProxyHeader h;
  std::string why;
  // The head announces 12 bytes for an INET6 block that needs 36, so the length field alone
  // settles it.
  EXPECT_EQ(ParseProxyHeader(head.data(), head.size(), h, why), TProxyParse::Malformed);
  const std::string version = V2(0x11, 0x11, kInet).substr(0, 13);
  // Thirteen bytes are the signature and the version byte; the wrong version is refused before the
  // family and length are there.
  EXPECT_EQ(ParseProxyHeader(version.data(), version.size(), h, why), TProxyParse::Malformed);
}

TEST(ProxyHeaderTest, TellsASignatureFromAClientsFirstBytes) {
  const struct {
    std::string Bytes;
    TProxySignature Want;
  } cases[] = {
      {"", TProxySignature::Partial},
      {"PROX", TProxySignature::Partial},
      {"PROXY", TProxySignature::Partial},
      {"PROXY ", TProxySignature::Full},
      {"PROXY TCP4 1.2.3.4", TProxySignature::Full},
      {"PROXYX", TProxySignature::None},
      {kSig2.substr(0, 5), TProxySignature::Partial},
      {kSig2, TProxySignature::Full},
      {kSig2.substr(0, 11) + "X", TProxySignature::None},
      {std::string("U\x00\x0b", 3) + "john@secret", TProxySignature::None},
      {"\r\nX", TProxySignature::None},
  };
  // The cases have no names, so a failure prints the bytes themselves.
  for (const auto& c : cases)
    EXPECT_EQ(MatchProxySignature(c.Bytes.data(), c.Bytes.size()), c.Want) << c.Bytes;
}

}  // namespace
}  // namespace moxf
