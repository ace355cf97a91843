// The one address reader: every text it takes, with the address's usual
// text (mapped IPv4 unmapped), its zone and brackets, and every text it
// refuses, whatever the platform's own parser would say of it; and the
// lists of addresses the settings hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Address.h"

namespace moxf {
namespace {

TEST(Address, ReadsIPv4AndIPv6TheSameOnEveryPlatform) {
  const struct {
    const char* Text;
    bool Ok;
    const char* Usual;  // IpAddressText(Unmapped(...))
    int Size;           // as read, before unmapping
    const char* Zone;
    bool Bracketed;
  } cases[] = {
      {"192.168.1.20", true, "192.168.1.20", 4, "", false},
      {"0.0.0.0", true, "0.0.0.0", 4, "", false},
      {"255.255.255.255", true, "255.255.255.255", 4, "", false},
      {"::1", true, "::1", 16, "", false},
      {"::", true, "::", 16, "", false},
      {"1::", true, "1::", 16, "", false},
      {"0:0:0:0:0:0:0:1", true, "::1", 16, "", false},
      {"2001:DB8:0:0:1:2:3:4", true, "2001:db8::1:2:3:4", 16, "", false},
      {"64:ff9b::192.0.2.33", true, "64:ff9b::c000:221", 16, "", false},
      {"::ffff:10.1.2.3", true, "10.1.2.3", 16, "", false},
      {"::ffff:10.1.2.3%eth0", true, "10.1.2.3", 16, "eth0", false},  // an IPv4 peer has no zone
      {"fe80::1%eth0", true, "fe80::1%eth0", 16, "eth0", false},
      {"fe80::1%", true, "fe80::1", 16, "", false},
      {"1.2.3.4%eth0", true, "1.2.3.4%eth0", 4, "eth0", false},  // the caller refuses it
      {"[::1]", true, "::1", 16, "", true},
      {"[fe80::1%eth0]", true, "fe80::1%eth0", 16, "eth0", true},
      {"[::ffff:192.0.2.1]", true, "192.0.2.1", 16, "", true},
      {"", false, "", 0, "", false},
      {"[]", false, "", 0, "", false},
      {"[127.0.0.1]", false, "", 0, "", false},  // brackets belong to IPv6
      {"[::1", false, "", 0, "", false},
      {"::1]", false, "", 0, "", false},
      {"[::1]:2066", false, "", 0, "", false},
      {"127.0.0.1:2066", false, "", 0, "", false},
      {"256.1.1.1", false, "", 0, "", false},
      {"1.2.3", false, "", 0, "", false},
      {"1.2.3.4.5", false, "", 0, "", false},
      {"01.2.3.4", false, "", 0, "", false},
      {"0x7f.0.0.1", false, "", 0, "", false},
      {"+1.2.3.4", false, "", 0, "", false},
      {"1.2.3.4 ", false, "", 0, "", false},
      {" 1.2.3.4", false, "", 0, "", false},
      {"1:2:3:4:5:6:7:8:9", false, "", 0, "", false},
      {"1::2::3", false, "", 0, "", false},
      {"1:2:3:4:5:6:7", false, "", 0, "", false},
      {"12345::", false, "", 0, "", false},
      {"1:", false, "", 0, "", false},
      {":1", false, "", 0, "", false},
      {"::1:", false, "", 0, "", false},
      {"g::1", false, "", 0, "", false},
      {"1.2.3.4::", false, "", 0, "", false},
      {"::1.2.3.4:5", false, "", 0, "", false},
      {"localhost", false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    TIpAddress address;
    // A wrong verdict ends the whole test, because the fields checked below mean nothing if the
    // text was not read as expected.
    ASSERT_EQ(ParseIpAddress(c.Text, address), c.Ok);
    if (!c.Ok) continue;
    // Unmapping must leave its argument alone: the size below is still 16 for a mapped address.
    EXPECT_EQ(IpAddressText(Unmapped(address)), c.Usual);
    EXPECT_EQ(address.Size, c.Size);
    EXPECT_EQ(address.Zone, c.Zone);
    EXPECT_EQ(address.Bracketed, c.Bracketed);
  }
}

TEST(Address, BytesAreInNetworkOrderAndUnmappingKeepsOtherAddresses) {
  TIpAddress v4, v6, mapped;
  ASSERT_TRUE(ParseIpAddress("192.0.2.7", v4));
  EXPECT_EQ(std::vector<int>(v4.Bytes.begin(), v4.Bytes.begin() + 4),
            (std::vector<int>{192, 0, 2, 7}));
  ASSERT_TRUE(ParseIpAddress("2001:db8::9", v6));
  // The text stands for the bytes 20 01 0d b8, then zeros, then 09. Swapped bytes within a group
  // would put 01 first, and the last index shows that "::" was filled to the full 16 bytes.
  EXPECT_EQ(v6.Bytes[0], 0x20);
  EXPECT_EQ(v6.Bytes[3], 0xb8);
  EXPECT_EQ(v6.Bytes[15], 9);
  EXPECT_EQ(Unmapped(v6).Size, 16);
  EXPECT_EQ(Unmapped(v4).Size, 4);
  ASSERT_TRUE(ParseIpAddress("::ffff:192.0.2.7", mapped));
  const TIpAddress unmapped = Unmapped(mapped);
  EXPECT_EQ(unmapped.Size, 4);
  // This compares the whole array, not just the first four bytes, so what unmapping leaves behind
  // them must also match an address read as IPv4.
  EXPECT_EQ(unmapped.Bytes, v4.Bytes) << "the same bytes as the address read as IPv4";
}

// A run of separators counts as one and yields no empty entries, so " ,\t, " gives an empty list.
// Entries keep their order and come out as plain text: the "/16" and the brackets are still there.
TEST(Address, ListsAreSplitAtCommasBlanksAndTabs) {
  const struct {
    const char* Text;
    std::vector<std::string> Entries;
  } cases[] = {
      {"", {}},
      {" ,\t, ", {}},
      {"10.0.0.1", {"10.0.0.1"}},
      {" 10.0.0.1, 192.168.0.0/16 ,fd00::/8\t::1 ",
       {"10.0.0.1", "192.168.0.0/16", "fd00::/8", "::1"}},
      {"[::1],127.0.0.1", {"[::1]", "127.0.0.1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(AddressListEntries(c.Text), c.Entries) << c.Text;
}

}  // namespace
}  // namespace moxf
