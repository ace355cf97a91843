// The limit settings as "FServer.ini" gives them, the connection limit
// derived from the descriptor limit, and the descriptor limit the unit sets.
#include <gtest/gtest.h>

#include <string>

#include "TestUtil.h"
#include "platform/ServiceHost.h"
#include "service/SettingsCheck.h"
#include "service/fMain.h"

namespace moxf::test {
namespace {

TEST(LimitSettings, ReadFromSetupWithSafeDefaults) {
  const struct {
    const char* Name;
    std::string Lines;
    int Total, PerAddress, LoginTimeout, Delay, Failures;
  } cases[] = {
      {"none given", "", 0, 0, 30000, 1000, 3},
      {"all given", "MaxConnections=500\r\nMaxConnectionsPerAddress=20\r\nLoginTimeoutMs=5000\r\n"
                    "FailedLoginDelayMs=2500\r\nMaxFailedLogins=5\r\n",
       500, 20, 5000, 2500, 5},
      {"zero turns each off", "MaxConnectionsPerAddress=0\r\nLoginTimeoutMs=0\r\n"
                              "FailedLoginDelayMs=0\r\nMaxFailedLogins=0\r\n",
       0, 0, 0, 0, 0},
      {"any letter case, hexadecimal", "maxconnections=0x100\r\nLOGINTIMEOUTMS=$10\r\n", 256, 0, 16,
       1000, 3},
      {"negative or not a number gives the default",
       "MaxConnections=-5\r\nMaxConnectionsPerAddress=many\r\nLoginTimeoutMs=-1\r\n"
       "FailedLoginDelayMs=\r\nMaxFailedLogins=three\r\n",
       0, 0, 30000, 1000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    WriteFile(dir / "FServer.ini", "[Setup]\r\nPassword=pw\r\n" + c.Lines);
    const TSettings s = ReadSettings(dir.Path(), DefaultFileSystem());
    EXPECT_EQ(s.MaxConnections, c.Total);
    EXPECT_EQ(s.MaxConnectionsPerAddress, c.PerAddress);
    EXPECT_EQ(s.LoginTimeoutMs, c.LoginTimeout);
    EXPECT_EQ(s.FailedLoginDelayMs, c.Delay);
    EXPECT_EQ(s.MaxFailedLogins, c.Failures);
  }
}

TEST(LimitSettings, TransferLogCapInMegabytes) {
  const struct {
    const char* Line;
    int Expected;
  } cases[] = {{"", 100}, {"TransferLogMaxMB=5\r\n", 5}, {"TransferLogMaxMB=0\r\n", 0},
               {"TransferLogMaxMB=-1\r\n", 100}, {"transferlogmaxmb=many\r\n", 100}};
  for (const auto& c : cases) {
    ScopedTempDir dir;
    WriteFile(dir / "FServer.ini", std::string("[Setup]\r\nPassword=pw\r\n") + c.Line);
    EXPECT_EQ(ReadSettings(dir.Path(), DefaultFileSystem()).TransferLogMaxMB, c.Expected) << c.Line;
  }
}

TEST(LimitSettings, PenaltiesAreOnUnlessTurnedOff) {
  const struct {
    const char* Name;
    std::string Lines;
    bool On;
    std::string Exempt;
  } cases[] = {
      {"none given", "", true, ""},
      {"turned off", "PerSourcePenalties=0\r\n", false, ""},
      {"not a number", "PerSourcePenalties=off\r\n", true, ""},
      {"an exempt list", "PenaltyExempt=192.0.2.10, 10.0.0.0/8 fd00::/8\r\n", true,
       "192.0.2.10, 10.0.0.0/8 fd00::/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    ScopedTempDir dir;
    WriteFile(dir / "FServer.ini", "[Setup]\r\nPassword=pw\r\n" + c.Lines);
    const TSettings s = ReadSettings(dir.Path(), DefaultFileSystem());
    EXPECT_EQ(s.PerSourcePenalties, c.On);
    EXPECT_EQ(s.PenaltyExempt, c.Exempt);
  }
}

// DeliveryTimeoutSeconds: 60 unless given, 0 turns it off; the check knows
// the key and refuses a negative value.
TEST(LimitSettings, DeliveryTimeoutSeconds) {
  const struct {
    std::string Line;
    int Seconds;
    bool Refused;
  } cases[] = {{"", 60, false},
               {"DeliveryTimeoutSeconds=5\r\n", 5, false},
               {"DeliveryTimeoutSeconds=0\r\n", 0, false},
               {"DeliveryTimeoutSeconds=-1\r\n", 60, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Line);
    ScopedTempDir dir;
    WriteFile(dir / "FServer.ini", "[Setup]\r\nPassword=pw\r\n" + c.Line);
    EXPECT_EQ(ReadSettings(dir.Path(), DefaultFileSystem()).DeliveryTimeoutSeconds, c.Seconds);
    const TSettingsReport report = CheckSettings(dir.Path(), DefaultFileSystem());
    std::string all;
    for (const auto& e : report.Errors) all += e + "\n";
    for (const auto& w : report.Warnings) all += w + "\n";
    EXPECT_EQ(all.find("DeliveryTimeoutSeconds: unknown key"), std::string::npos) << all;
    EXPECT_EQ(all.find("DeliveryTimeoutSeconds=-1: not a number of 0 or more") != std::string::npos,
              c.Refused)
        << all;
  }
}

// Each admitted connection can open what a delivery needs (home directory,
// lock, file) beside its socket: under the common limit of 1 024, 960
// connections used to be admitted, and a rush of deliveries ran out of
// descriptors and sent files back empty.
TEST(LimitSettings, DefaultConnectionLimitLeavesEachConnectionWhatADeliveryOpens) {
  const struct {
    long long Descriptors;
    size_t Connections;
  } cases[] = {
      {524288, 122880},  // what the unit sets: one in sixteen kept back, 4 a connection
      {20000, 4687},
      {1024, 240},       // the usual soft limit: at least 64 kept back
      {256, 48},
      {68, 1},
      {10, 1},           // never none at all
  };
  for (const auto& c : cases)
    EXPECT_EQ(DefaultMaxConnections(c.Descriptors), c.Connections) << c.Descriptors;
}

TEST(LimitSettings, UnitRaisesTheDescriptorLimitFarAboveTenThousandConnections) {
  TUnitSpec described;
  described.ProgramPath = "/opt/moxf/MoxFServ";
  described.WritableDirs = {"/opt/moxf/"};
  const std::string unit = UnitText(described);
  const size_t at = unit.find("\nLimitNOFILE=");
  ASSERT_NE(at, std::string::npos) << unit;
  ASSERT_LT(at, unit.find("[Install]"));
  const long long limit = std::stoll(unit.substr(at + 13));
  EXPECT_GE(DefaultMaxConnections(limit), 10000u);
}

}  // namespace
}  // namespace moxf::test
