// The time stamp of a time-variant login: zones from TimeZone.ini in the
// program directory, shifts across day, month and year ends, the warning for
// accounts without a zone, and rounding to the second.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ExchangeFixture.h"

namespace moxf::test {
namespace {

// Checks the stamp and the log line that TimeZoneStamp yields for a login. A test writes
// TimeZone.ini into the program directory, asks for the stamp, and compares the reply, "T" and
// fourteen digits, and often the lines logged since a mark. The expected values rest on a lookup
// in two steps: [AccountTimeZones] turns the account into a zone name, [TimeZones] turns that name
// into hours. Tests that leave Clock alone count on the fixture starting at 03:30:15 on 10 March
// 2024.
class TimeZoneTest : public TExchangeFixture {
 protected:
  void WriteIni(const std::string& AText) { WriteFile(AppDir + "TimeZone.ini", AText); }
  // The ini that maps john to AZone and AZone to AHours.
  void MapJohn(const std::string& AZone, const std::string& AHours) {
    // AZone goes in twice, as john's value and as the key of the hours, so the two steps of the
    // lookup meet.
    WriteIni("[AccountTimeZones]\r\njohn=" + AZone + "\r\n[TimeZones]\r\n" + AZone + "=" +
             AHours + "\r\n");
  }
  std::string Stamp(const std::string& AUser = "john", const std::string& APeer = "127.0.0.1") {
    // The peer comes first here and second in Stamp; both are strings, so a swap would still
    // compile.
    return Sess->TimeZoneStamp(APeer, AUser);
  }
  std::string ZoneLine(const std::string& AZone, const std::string& AHours,
                       const std::string& AUser = "john") {
    // AHours is the text as logged, with two decimals, not as the ini spells it: "5.5" there is
    // "5.50" here.
    return P("127.0.0.1") + "Time zone " + AZone + " change of " + AHours + " hours to " + AUser;
  }
  std::string Warning(const std::string& AUser = "john") {
    return P("127.0.0.1") + "Warning!! No time zone info for user " + AUser;
  }
};

TEST_F(TimeZoneTest, ShiftsLocalTimeByTheZonesHours) {
  // Hours is the ini's text and Shown its logged form, so "+1" must come back as "1.00". Fractions
  // are parts of an hour: 12.75 is 12:45, which takes 20:00 on 30 April to 08:45 on 1 May.
  const struct {
    TDateTime Now;
    const char* Hours;
    const char* Reply;
    const char* Shown;
  } cases[] = {
      {At(2024, 3, 10, 3, 30, 15), "-5", "T20240309223015", "-5.00"},
      {At(2024, 3, 10, 3, 30, 15), "5.5", "T20240310090015", "5.50"},
      {At(2024, 3, 10, 3, 30, 15), "0", "T20240310033015", "0.00"},
      {At(2024, 3, 10, 3, 30, 15), "-0.25", "T20240310031515", "-0.25"},
      {At(2024, 3, 10, 23, 30, 0), "2", "T20240311013000", "2.00"},     // midnight
      {At(2024, 3, 1, 2, 0, 0), "-5", "T20240229210000", "-5.00"},      // leap February
      {At(2023, 3, 1, 2, 0, 0), "-5", "T20230228210000", "-5.00"},
      {At(2024, 4, 30, 20, 0, 0), "12.75", "T20240501084500", "12.75"}, // month end
      {At(2024, 12, 31, 22, 0, 0), "5.5", "T20250101033000", "5.50"},   // year end
      {At(2025, 1, 1, 1, 0, 0), "-3", "T20241231220000", "-3.00"},
      {At(2024, 3, 10, 3, 30, 15), "+1", "T20240310043015", "1.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Hours) + " -> " + c.Reply);
    MapJohn("EST", c.Hours);
    Clock = c.Now;
    // Marked after the setup, so the comparison below demands exactly one new line from the one
    // call.
    size_t mark = Mark();
    EXPECT_EQ(Stamp(), c.Reply);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{ZoneLine("EST", c.Shown)});
  }
}

TEST_F(TimeZoneTest, NoZoneGivesLocalTimeAndAWarning) {
  // An Ini of "/" is no file text but a marker: the loop then makes a directory where the file
  // would be.
  const struct {
    const char* Name;
    std::string Ini;  // empty: no file
  } cases[] = {
      {"no TimeZone.ini", ""},
      {"no section", "[TimeZones]\r\nEST=-5\r\n"},
      {"account not listed", "[AccountTimeZones]\r\nmary=EST\r\n[TimeZones]\r\nEST=-5\r\n"},
      {"CRAP", "[AccountTimeZones]\r\njohn=CRAP\r\n[TimeZones]\r\nCRAP=-5\r\n"},
      {"CRAP with blanks", "[AccountTimeZones]\r\njohn = CRAP \r\n"},
      {"TimeZone.ini is a directory", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Ini == "/")
      std::filesystem::create_directories(AppDir + "TimeZone.ini");
    else if (!c.Ini.empty())
      WriteIni(c.Ini);
    size_t mark = Mark();
    EXPECT_EQ(Stamp(), "T20240310033015");
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{Warning()});
    // Takes away a file or an empty directory alike, and does nothing if neither is there. The
    // directory of the last case has to go before MapJohn can write a file at that path.
    std::filesystem::remove(AppDir + "TimeZone.ini");
  }
  // A file that cannot be read counts as missing.
  MapJohn("EST", "-5");
  // The ini just written is valid and would give 22:30:15 of the day before; local time in the
  // reply therefore shows that the failed read decided it.
  Fs.FailAt(TFaultFileSystem::kReadWhole, 1, EIO, true);
  size_t mark = Mark();
  EXPECT_EQ(Stamp(), "T20240310033015");
  EXPECT_EQ(LinesSince(mark), std::vector<std::string>{Warning()});
}

TEST_F(TimeZoneTest, NamesAreFoundInAnyLetterCaseButCrapOnlyInCapitals) {
  // A listed account gets the zone line even when its hours are unusable: they count as 0.00 and
  // no warning is logged. That holds for an unknown zone, an empty zone name and "5,5", which is
  // not read as 5. The line spells the zone as the account's entry does, "EST" even where the key
  // is "est".
  const struct {
    const char* Name;
    std::string Ini;
    const char* Reply;
    std::string Line;
  } cases[] = {
      {"account key in capitals", "[accounttimezones]\r\nJOHN=EST\r\n[TIMEZONES]\r\nest=-5\r\n",
       "T20240309223015", ZoneLine("EST", "-5.00")},
      {"lower-case crap is a zone", "[AccountTimeZones]\r\njohn=crap\r\n[TimeZones]\r\ncrap=2\r\n",
       "T20240310053015", ZoneLine("crap", "2.00")},
      {"Crap not listed", "[AccountTimeZones]\r\njohn=Crap\r\n", "T20240310033015",
       ZoneLine("Crap", "0.00")},
      {"zone not in TimeZones", "[AccountTimeZones]\r\njohn=PST\r\n[TimeZones]\r\nEST=-5\r\n",
       "T20240310033015", ZoneLine("PST", "0.00")},
      {"hours not a number", "[AccountTimeZones]\r\njohn=EST\r\n[TimeZones]\r\nEST=minus five\r\n",
       "T20240310033015", ZoneLine("EST", "0.00")},
      {"hours empty", "[AccountTimeZones]\r\njohn=EST\r\n[TimeZones]\r\nEST=\r\n",
       "T20240310033015", ZoneLine("EST", "0.00")},
      {"account listed with an empty zone", "[AccountTimeZones]\r\njohn=\r\n",
       "T20240310033015", ZoneLine("", "0.00")},
      {"hours with a comma", "[AccountTimeZones]\r\njohn=IST\r\n[TimeZones]\r\nIST=5,5\r\n",
       "T20240310033015", ZoneLine("IST", "0.00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteIni(c.Ini);
    size_t mark = Mark();
    EXPECT_EQ(Stamp(), c.Reply);
    EXPECT_EQ(LinesSince(mark), std::vector<std::string>{c.Line});
  }
}

// Rounding goes to the nearest millisecond and the rest is cut off. 23:59:59.999 plus 0.6 ms
// rounds up to the next full second and carries into the new year; plus 0.4 ms it falls back to
// .999 and stays at 23:59:59. A plain .500 or .999 never lifts the second.
TEST_F(TimeZoneTest, RoundsToTheMillisecondThenDropsIt) {
  const double sub = 1.0 / kMSecPerDay;  // one millisecond in days
  const struct {
    TDateTime Now;
    const char* Hours;  // nullptr: no zone
    const char* Reply;
  } cases[] = {
      {At(2024, 12, 31, 23, 59, 59, 999) + 0.6 * sub, nullptr, "T20250101000000"},
      {At(2024, 12, 31, 23, 59, 59, 999) + 0.4 * sub, nullptr, "T20241231235959"},
      {At(2024, 3, 10, 12, 0, 0, 999), nullptr, "T20240310120000"},
      {At(2024, 3, 10, 12, 0, 0, 500), nullptr, "T20240310120000"},
      {At(2024, 3, 10, 12, 0, 59, 999) + 0.6 * sub, nullptr, "T20240310120100"},
      {At(2024, 12, 31, 22, 59, 59, 999) + 0.6 * sub, "1", "T20250101000000"},
      {At(2024, 12, 31, 22, 59, 59, 999) + 0.4 * sub, "1", "T20241231235959"},
      {At(2024, 3, 10, 17, 0, 0, 999) + 0.4 * sub, "-5", "T20240310120000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    // Rows without hours need the ini gone, or john would keep the zone of an earlier row. The
    // result of the removal is ignored because the file may not exist yet.
    if (c.Hours)
      MapJohn("Z", c.Hours);
    else
      std::remove((AppDir + "TimeZone.ini").c_str());
    Clock = c.Now;
    EXPECT_EQ(Stamp(), c.Reply);
  }
}

// One session serves all three calls, so a zone remembered from an earlier call would show up in
// the next stamp.
TEST_F(TimeZoneTest, FileIsReadAfreshAtEveryCall) {
  MapJohn("EST", "-5");
  EXPECT_EQ(Stamp(), "T20240309223015");
  MapJohn("EST", "1");
  EXPECT_EQ(Stamp(), "T20240310043015");
  std::remove((AppDir + "TimeZone.ini").c_str());
  EXPECT_EQ(Stamp(), "T20240310033015");
  EXPECT_EQ(LogLines().back(), Warning());
}

TEST_F(TimeZoneTest, PeerIsPaddedToFifteenAndAccountShownAsGiven) {
  MapJohn("EST", "-5");
  size_t mark = Mark();
  Stamp("john", "10.1.2.3");
  Stamp("nobody", "fe80::1234:5678:9abc");
  // The line break in the account must appear as \x0D\x0A, or one login would spread over two log
  // lines.
  Stamp("x\r\ny", "::1");
  EXPECT_EQ(LinesSince(mark),
            (std::vector<std::string>{"       10.1.2.3: Time zone EST change of -5.00 hours to john",
                                      "fe80::1234:5678:9abc: Warning!! No time zone info for user nobody",
                                      "            ::1: Warning!! No time zone info for user x\\x0D\\x0Ay"}));
}

// 99999999 hours are some 11,400 years, past what a four-digit year can hold in either direction.
// Only the shape of the reply is checked, not which date it names.
TEST_F(TimeZoneTest, HugeShiftStillRepliesWithFourteenDigits) {
  for (const char* hours : {"99999999", "-99999999", "1e300"}) {
    SCOPED_TRACE(hours);
    MapJohn("Z", hours);
    std::string reply = Stamp();
    ASSERT_EQ(reply.size(), 15u) << reply;
    EXPECT_EQ(reply[0], 'T');
    EXPECT_EQ(reply.find_first_not_of("0123456789", 1), std::string::npos) << reply;
  }
}

// Both outcomes are tried, john with a zone and mary without, since each logs a different line;
// the stamps must not depend on the switch.
TEST_F(TimeZoneTest, NothingIsLoggedWithDebugOff) {
  Log->SetDebugEnabled(false);
  MapJohn("EST", "-5");
  EXPECT_EQ(Stamp(), "T20240309223015");
  EXPECT_EQ(Stamp("mary"), "T20240310033015");
  EXPECT_TRUE(LogText().empty());
}

}  // namespace
}  // namespace moxf::test
