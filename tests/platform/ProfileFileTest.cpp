// Profile files: the reading conventions, integer and float values, and
// rewrites that change one line only and never lose the old file.
#include "platform/ProfileFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace moxf {
namespace {

using test::ReadFile;
using test::WriteFile;

// No row stores this text, so a result equal to it means that the key was not found, while an
// empty result means that it was found with an empty value.
const std::string kDefault = "<default>";

class ProfileFileTest : public ::testing::Test {
 protected:
  // The fixture only names the file. Each test writes it or leaves it missing, in a temporary
  // directory of its own.
  std::string Ini() const { return FDir / "FServer.ini"; }
  test::ScopedTempDir FDir;
};

struct TReadCase {
  const char* Name;
  std::string Text;
  const char* Section;
  const char* Key;
  std::string Expected;
};

// Blanks around the value go first, then one matching pair of quotes, and blanks inside the quotes
// survive: K=" a " gives a value with a blank at both ends. Only the outer pair goes, so ""x""
// reads as "x" with its inner quotes. Where a key occurs twice the first one wins, even if its
// name is written in another case.
TEST_F(ProfileFileTest, ReadStringFollowsTheConventions) {
  const std::vector<TReadCase> cases = {
      {"key name in any case", "[Setup]\r\nReceiveFiles=In\r\n", "Setup", "receiveFILES", "In"},
      {"section name in any case", "[SETUP]\r\nK=v\r\n", "setup", "K", "v"},
      {"blanks around section and key", "  [ Setup ]  \r\n\t K \t= v\r\n", "Setup", "K", "v"},
      {"blanks and tabs around the value", "[S]\r\nK=\t  a b \t\r\n", "S", "K", "a b"},
      {"LF line ends", "[S]\nK=v\n", "S", "K", "v"},
      {"no line end at the end", "[S]\r\nK=v", "S", "K", "v"},
      {"byte-order mark before the first section", "\xEF\xBB\xBF[S]\r\nK=v\r\n", "S", "K", "v"},
      {"doubled byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\r\nK=v\r\n", "S", "K", "v"},
      {"double quotes removed", "[S]\r\nK=\" a \"\r\n", "S", "K", " a "},
      {"single quotes removed", "[S]\r\nK='x'\r\n", "S", "K", "x"},
      {"only one pair removed", "[S]\r\nK=\"\"x\"\"\r\n", "S", "K", "\"x\""},
      {"a lone quote kept", "[S]\r\nK=\"abc\r\n", "S", "K", "\"abc"},
      {"quotes that do not match kept", "[S]\r\nK=\"abc'\r\n", "S", "K", "\"abc'"},
      {"a single quote character kept", "[S]\r\nK=\"\r\n", "S", "K", "\""},
      {"empty value is empty, not the default", "[S]\r\nK=\r\n", "S", "K", ""},
      {"value is everything after the first '='", "[S]\r\nK=a=b\r\n", "S", "K", "a=b"},
      {"8-bit bytes unchanged", "[S]\r\nK=\xE4\xA0\xFF\r\n", "S", "K", "\xE4\xA0\xFF"},
      {"first of two equal keys", "[S]\r\nK=1\r\nk=2\r\n", "S", "K", "1"},
      {"a commented-out key does not count", "[S]\r\n; K=1\r\nK=2\r\n", "S", "K", "2"},
      {"key in a repeated section", "[S]\r\nA=1\r\n[T]\r\n[S]\r\nK=2\r\n", "S", "K", "2"},
      {"missing key", "[S]\r\nA=1\r\n", "S", "K", kDefault},
      {"missing section", "[T]\r\nK=1\r\n", "S", "K", kDefault},
      {"key of the next section", "[S]\r\n[T]\r\nK=1\r\n", "S", "K", kDefault},
      {"key before any section belongs to none", "K=1\r\n[S]\r\n", "S", "K", kDefault},
      {"a line without '=' is no key", "[S]\r\nK\r\n", "S", "K", kDefault},
      {"a prefix of the key does not match", "[S]\r\nKey=1\r\n", "S", "K", kDefault},
      {"empty file", "", "S", "K", kDefault},
  };
  for (const TReadCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(Ini(), c.Text);
    EXPECT_EQ(TProfileFile(Ini()).ReadString(c.Section, c.Key, kDefault), c.Expected);
  }
}

// The last row has 2049 characters with its quotes and must come back as all 2047 x. Cutting first
// would drop the closing quote and leave the opening one as a lone quote, which is kept as text.
TEST_F(ProfileFileTest, LongValuesAreCutTo2047Characters) {
  const std::string x2047(2047, 'x');
  const struct {
    std::string Value;
    std::string Expected;
  } cases[] = {
      {x2047, x2047},
      {x2047 + "y", x2047},
      {std::string(5000, 'z'), std::string(2047, 'z')},
      {"\"" + x2047 + "\"", x2047},  // the quotes go before the cut
  };
  for (const auto& c : cases) {
    WriteFile(Ini(), "[S]\r\nK=" + c.Value + "\r\n");
    EXPECT_EQ(TProfileFile(Ini()).ReadString("S", "K", kDefault), c.Expected)
        << "value of " << c.Value.size() << " characters";
  }
}

TEST_F(ProfileFileTest, MissingOrUnreadableFileGivesDefaults) {
  TProfileFile missing(Ini());
  EXPECT_EQ(missing.ReadString("S", "K", kDefault), kDefault);
  EXPECT_EQ(missing.ReadInteger("S", "K", 42), 42);
  EXPECT_EQ(missing.ReadFloat("S", "K", 1.5), 1.5);

  // Something now exists under the name but cannot be read as a file, which must end in the
  // default just as a missing file does.
  test::MakeDirs(Ini());  // a directory where the file should be
  EXPECT_EQ(TProfileFile(Ini()).ReadString("S", "K", kDefault), kDefault);
}

// 99 is the default passed in, so a row that expects 99 is a refused text. A number is taken whole
// or not at all: "12abc" does not give 12. The range is checked with the sign applied, so
// "-0x80000000" is INT32_MIN while "0x80000000" is one too large and is refused, not wrapped to a
// negative number.
TEST_F(ProfileFileTest, ReadIntegerTakesDecimalAndHexOnly) {
  const struct {
    const char* Text;
    int32_t Expected;
  } cases[] = {
      {"12", 12},          {"-5", -5},          {"+7", 7},
      {"007", 7},          {"-0", 0},           {"0x1F", 31},
      {"0X1f", 31},        {"$ff", 255},        {"-0x10", -16},
      {"+$A", 10},         {" 12 ", 12},        {"\"12\"", 12},
      {"2147483647", 2147483647},               {"-2147483648", INT32_MIN},
      {"0x7FFFFFFF", INT32_MAX},                {"-0x80000000", INT32_MIN},
      {"2147483648", 99},  {"-2147483649", 99}, {"0x80000000", 99},
      {"99999999999999999999999", 99},          {"abc", 99},
      {"", 99},            {"12abc", 99},       {"1 2", 99},
      {"1.5", 99},         {"0x", 99},          {"$", 99},
      {"-", 99},           {"+-1", 99},         {"0x1G", 99},
      {"x1F", 99},         {"true", 99},
  };
  for (const auto& c : cases) {
    WriteFile(Ini(), std::string("[S]\r\nK=") + c.Text + "\r\n");
    EXPECT_EQ(TProfileFile(Ini()).ReadInteger("S", "K", 99), c.Expected) << "'" << c.Text << "'";
  }
}

// The C library's strtod would also take "inf", "nan" and "0x10", and would read "1.5x" as 1.5.
// Here each of them gives the default, as does "1e999", which is beyond the range of a double.
TEST_F(ProfileFileTest, ReadFloatTakesDecimalNumbersOnly) {
  const struct {
    const char* Text;
    double Expected;
  } cases[] = {
      {"5.5", 5.5}, {"-3", -3.0},  {"+2.25", 2.25}, {"-0.5", -0.5}, {"1e3", 1000.0},
      {"", 99.0},   {"x", 99.0},   {"5,5", 99.0},   {"1.5x", 99.0}, {"inf", 99.0},
      {"nan", 99.0}, {"+-1", 99.0}, {"0x10", 99.0}, {"1e999", 99.0}, {".", 99.0},
  };
  for (const auto& c : cases) {
    WriteFile(Ini(), std::string("[S]\r\nK=") + c.Text + "\r\n");
    // Exact comparison is sound here because every expected value, such as 5.5 or 2.25, has an
    // exact binary form.
    EXPECT_EQ(TProfileFile(Ini()).ReadFloat("S", "K", 99.0), c.Expected) << "'" << c.Text << "'";
  }
}

struct TWriteCase {
  const char* Name;
  std::string Before;
  const char* Section;
  const char* Key;
  const char* Value;
  // The whole file as it must be afterwards, so a change to any other line fails the row too.
  std::string After;
};

// In the first row the tab, the key's own spelling and the blank after '=' stay, and everything
// from the old value to the line end is replaced: "'5' ; old" becomes "6". The equal key under
// [Other] is not touched. A new key goes behind the last line of its section that is not blank,
// with the file's own line end, or CRLF if the file has none.
TEST_F(ProfileFileTest, WriteChangesOrAddsOneLineAndKeepsTheRest) {
  const std::vector<TWriteCase> cases = {
      {"in place, every other line byte for byte",
       "; settings\r\n\r\n[Other]\r\nFileSequence=1\r\n[setup]  \r\n  ReceiveFiles = \"D\"  \r\n"
       "\tfileSEQUENCE = '5' ; old\r\nDebugLog=1\r\n\r\n[Tail]\r\nX=\xFF\r\n",
       "Setup", "FileSequence", "6",
       "; settings\r\n\r\n[Other]\r\nFileSequence=1\r\n[setup]  \r\n  ReceiveFiles = \"D\"  \r\n"
       "\tfileSEQUENCE = 6\r\nDebugLog=1\r\n\r\n[Tail]\r\nX=\xFF\r\n"},
      {"in place in an LF file", "[S]\nK=1\nL=2\n", "S", "K", "2", "[S]\nK=2\nL=2\n"},
      {"first of two equal keys", "[S]\r\nK=1\r\nK=2\r\n", "S", "K", "9",
       "[S]\r\nK=9\r\nK=2\r\n"},
      {"added after the section's last line, before the next section",
       "[S]\nA=1\n\n\n[T]\nB=2\n", "S", "K", "7", "[S]\nA=1\nK=7\n\n\n[T]\nB=2\n"},
      {"added to an empty section", "[S]\r\n[T]\r\n", "S", "K", "7", "[S]\r\nK=7\r\n[T]\r\n"},
      {"added to the first of repeated sections", "[S]\r\nA=1\r\n[S]\r\nB=2\r\n", "S", "K", "7",
       "[S]\r\nA=1\r\nK=7\r\n[S]\r\nB=2\r\n"},
      {"added behind a last line without line end", "[S]\nA=1", "S", "K", "7",
       "[S]\nA=1\nK=7\n"},
      {"section added at the end", "[T]\nB=2\n\n", "S", "K", "7", "[T]\nB=2\n\n[S]\nK=7\n"},
      {"a key before any section is not the section's", "K=1\r\n", "S", "K", "7",
       "K=1\r\n[S]\r\nK=7\r\n"},
      {"a file without any line end gets CRLF", "A=1", "S", "K", "7", "A=1\r\n[S]\r\nK=7\r\n"},
      {"empty file", "", "S", "K", "7", "[S]\r\nK=7\r\n"},
      {"byte-order marks stay", "\xEF\xBB\xBF\xEF\xBB\xBF[S]\r\nK=1\r\n", "S", "K", "2",
       "\xEF\xBB\xBF\xEF\xBB\xBF[S]\r\nK=2\r\n"},
      {"a value that reads back changed is quoted", "[S]\r\nK=1\r\n", "S", "K", " a ",
       "[S]\r\nK=\" a \"\r\n"},
  };
  for (const TWriteCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(Ini(), c.Before);
    TProfileFile ini(Ini());
    ASSERT_TRUE(ini.WriteString(c.Section, c.Key, c.Value));
    EXPECT_EQ(ReadFile(Ini()), c.After);
    // Read through the object that wrote it, so its view of the file must follow its own change.
    EXPECT_EQ(ini.ReadString(c.Section, c.Key, kDefault), c.Value);
  }
}

// All values go to the same key in turn, so each write also has to replace what the one before
// left there, quoted or not. A value with quotes of its own needs a further pair around it, since
// reading takes one pair off.
TEST_F(ProfileFileTest, WrittenValuesReadBackUnchanged) {
  const char* values[] = {"", "plain", " lead", "trail\t", "\"quoted\"", "'q'", "\"", "a=b",
                          "\"x", "[S]", "\xE4\xFF"};
  TProfileFile ini(Ini());
  for (const char* v : values) {
    ASSERT_TRUE(ini.WriteString("S", "K", v)) << v;
    EXPECT_EQ(ini.ReadString("S", "K", kDefault), v);
  }
  // The smallest int is written as a difference because 2147483648 by itself does not fit an int.
  ASSERT_TRUE(ini.WriteInteger("S", "N", -2147483647 - 1));
  EXPECT_EQ(ini.ReadInteger("S", "N", 0), INT32_MIN);
}

TEST_F(ProfileFileTest, FirstWriteCreatesTheFile) {
  TProfileFile ini(Ini());
  ASSERT_TRUE(ini.WriteInteger("Setup", "FileSequence", 1));
  EXPECT_EQ(ReadFile(Ini()), "[Setup]\r\nFileSequence=1\r\n");
  // The second write must find the section and key that the first one made, not add them again.
  ASSERT_TRUE(ini.WriteInteger("Setup", "FileSequence", 2));
  EXPECT_EQ(ReadFile(Ini()), "[Setup]\r\nFileSequence=2\r\n");
}

// A write puts a new file in the old one's place by renaming, so the old mode survives only if it
// is carried over.
TEST_F(ProfileFileTest, WriteKeepsTheFileMode) {
  WriteFile(Ini(), "[Setup]\r\nFileSequence=1\r\n");
  ASSERT_EQ(::chmod(Ini().c_str(), 0640), 0);
  ASSERT_TRUE(TProfileFile(Ini()).WriteInteger("Setup", "FileSequence", 2));
  struct stat st;
  ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Records the mode each new file is created with.
class TModeRecorder : public TFileSystemWrapper {
 public:
  // Notes the mode asked for, before any umask applies, then passes the call on so that the file
  // is really created.
  TFd CreateNew(const std::string& APath, int AMode) override {
    Modes.push_back(AMode);
    return TFileSystemWrapper::CreateNew(APath, AMode);
  }
  std::vector<int> Modes;
};

TEST_F(ProfileFileTest, TheNewFileIsNeverMoreOpenThanTheOld) {
  const mode_t umaskWas = ::umask(0);  // nothing narrows what the writer asks for
  const struct {
    // The 0604 row shows that the old bits are copied as they are, not fitted to a fixed pattern.
    int Old;       // -1: no file yet
    int Expected;  // what the new file is created with, and ends with
  } cases[] = {{0600, 0600}, {0640, 0640}, {0604, 0604}, {-1, 0640}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Old);
    ::unlink(Ini().c_str());
    if (c.Old >= 0) {
      WriteFile(Ini(), "[Setup]\r\nPassword=secret\r\n");
      ASSERT_EQ(::chmod(Ini().c_str(), static_cast<mode_t>(c.Old)), 0);
    }
    TModeRecorder fs;
    ASSERT_TRUE(TProfileFile(Ini(), fs).WriteInteger("Setup", "FileSequence", 2));
    // Exactly one file is created for a write, and with its final mode from the start. A file
    // created wider and narrowed later would pass the check of the mode below, but others could
    // open it in between.
    EXPECT_EQ(fs.Modes, std::vector<int>{c.Expected});
    struct stat st;
    ASSERT_EQ(::stat(Ini().c_str(), &st), 0);
    EXPECT_EQ(static_cast<int>(st.st_mode & 07777), c.Expected);
  }
  ::umask(umaskWas);
}

// The rows follow the steps of a write: read the old text, create the new file, write it, flush
// it, rename it over the old one. The old file keeps its name until the last step, so a failure at
// any of them leaves it whole.
TEST_F(ProfileFileTest, FailedWriteLeavesTheOldFile) {
  using F = test::TFaultFileSystem;
  const struct {
    const char* Name;
    F::TOp Op;
  } cases[] = {
      {"file cannot be read", F::kReadWhole}, {"new file cannot be created", F::kCreate},
      {"write fails", F::kWrite},             {"flush fails", F::kSync},
      {"rename fails", F::kRename},
  };
  const std::string old = "[Setup]\r\n; keep\r\nFileSequence=41\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteFile(Ini(), old);
    // A file system for each row, so a fault set for one step does not carry over to the next.
    F fs;
    fs.FailAt(c.Op, 1);
    TProfileFile ini(Ini(), fs);
    // Cleared first, so the number checked below can only come from this write. It must still be
    // there after the new file has been removed.
    errno = 0;
    EXPECT_FALSE(ini.WriteInteger("Setup", "FileSequence", 42));
    EXPECT_EQ(errno, 5);
    EXPECT_EQ(ReadFile(Ini()), old);
    // Lists the whole directory: a new file left behind under another name would show here.
    EXPECT_EQ(test::ListNames(FDir.Path()), std::vector<std::string>{"FServer.ini"});
  }
}

// Each text would read back as something else. A line break in the value would add a line, here a
// Password key of its own, and a key "K=x" with value 1 would read as key K with value "x=1". A
// ']' would end the section name early.
TEST_F(ProfileFileTest, WriteRefusesTextThatWouldBreakTheLayout) {
  const struct {
    const char* Section;
    const char* Key;
    const char* Value;
  } cases[] = {
      {"S", "K", "1\r\nPassword=x"}, {"S", "K", "1\n"}, {"S\n", "K", "1"}, {"S", "K\r", "1"},
      {"S]", "K", "1"},              {"S", "K=x", "1"}, {"S", "  ", "1"},  {"S", "[K]", "1"},
  };
  const std::string old = "[S]\r\nK=0\r\n";
  WriteFile(Ini(), old);
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(TProfileFile(Ini()).WriteString(c.Section, c.Key, c.Value))
        << "[" << c.Section << "] " << c.Key << "=" << c.Value;
    EXPECT_EQ(errno, EINVAL);
  }
  // One look after all rows is enough, as no refused write may change the file.
  EXPECT_EQ(ReadFile(Ini()), old);
}

}  // namespace
}  // namespace moxf
