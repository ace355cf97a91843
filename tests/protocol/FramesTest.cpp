// The frame codec: encoding and appending, cutting and peeking in place at
// every truncation point, bad lengths, joined frames, 32-bit fields and the
// login letters.
#include "protocol/Frames.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace moxf {
namespace {

// Takes ints because a value such as 0xFF does not fit a signed char in a braced list. Appending
// one at a time also keeps zero bytes, at which a string literal would be cut off.
std::string Bytes(std::initializer_list<int> AValues) {
  std::string s;
  for (int v : AValues) s += static_cast<char>(v);
  return s;
}

// The low length byte comes first: 256 is written as 00 01, and 8193, which is 0x2001, as 01 20.
// The sizes 255 and 256 stand on either side of the carry, and 32767 is the largest positive
// length.
TEST(FramesTest, EncodeWritesLetterLittleEndianLengthAndPayload) {
  const struct {
    char Cmd;
    std::string Payload;
    std::string Header;
  } cases[] = {
      {'O', "", Bytes({'O', 0, 0})},
      {'Y', Bytes({5}), Bytes({'Y', 1, 0})},
      {'G', std::string(255, 'x'), Bytes({'G', 0xFF, 0x00})},
      {'G', std::string(256, 'x'), Bytes({'G', 0x00, 0x01})},
      {'P', std::string(8193, 'p'), Bytes({'P', 0x01, 0x20})},
      {'M', std::string(32767, '\0'), Bytes({'M', 0xFF, 0x7F})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Cmd << " " << c.Payload.size());
    std::string frame = EncodeFrame(c.Cmd, c.Payload);
    ASSERT_EQ(frame.size(), c.Payload.size() + 3);
    EXPECT_EQ(frame.substr(0, 3), c.Header);
    EXPECT_EQ(frame.substr(3), c.Payload);
    // The pointer form sends only the first ALen bytes it is given.
    std::string longer = c.Payload + "tail";
    // The extra "tail" proves that the length argument decides and not the end of the data. With a
    // wrong count both the header and the payload would differ.
    EXPECT_EQ(EncodeFrame(c.Cmd, longer.data(), static_cast<int>(c.Payload.size())), frame);
    // Appending keeps what stands before the frame.
    std::string out = "ab";
    AppendFrame(out, c.Cmd, longer.data(), static_cast<int>(c.Payload.size()));
    EXPECT_EQ(out, "ab" + frame);
  }
}

// Cuts each frame at every point short of its end, including the empty buffer, and expects
// CutFrame and PeekFrame to agree on the result and on the missing count.
TEST(FramesTest, EveryTruncationPointIsIncompleteWithWhatIsMissing) {
  const std::vector<std::pair<char, std::string>> frames = {
      {'L', ""},
      {'Z', Bytes({7})},
      {'U', "john@secret"},
      {'P', test::RandomBytes(513, 1)},
      {'G', std::string(1, '\0') + std::string(300, '\xFF')},
  };
  for (const auto& [cmd, payload] : frames) {
    const std::string whole = EncodeFrame(cmd, payload);
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << cmd << " cut at " << cut << " of " << whole.size());
      std::string buffer = whole.substr(0, cut);
      TFrame frame;
      // Starts at -1, a value no result uses, so that a 0 found afterwards shows the function
      // wrote it.
      int need = -1;
      ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Incomplete);
      // While the header is incomplete nothing is known about the rest.
      EXPECT_EQ(need, cut < 3 ? 0 : static_cast<int>(whole.size() - cut));
      EXPECT_EQ(buffer, whole.substr(0, cut)) << "an incomplete frame stays buffered";
      // The length can be read once three bytes are there, even though the payload is still
      // missing.
      EXPECT_EQ(PeekLength(buffer).has_value(), cut >= 3);
      TFrameView view;
      int peekNeed = -1;
      EXPECT_EQ(PeekFrame(buffer.data(), buffer.size(), view, &peekNeed), TCutResult::Incomplete);
      EXPECT_EQ(peekNeed, need);
    }
    // Peeking sees the whole frame in place and takes nothing away.
    TFrameView view;
    ASSERT_EQ(PeekFrame(whole.data(), whole.size(), view), TCutResult::Frame);
    EXPECT_EQ(view.Cmd, cmd);
    EXPECT_EQ(view.Len, static_cast<int>(payload.size()));
    // The view points into the caller's bytes and copies nothing, so it is usable only while that
    // buffer stays alive and unchanged. CutFrame, in contrast, fills a frame of its own and
    // removes the bytes.
    EXPECT_EQ(view.Payload, reinterpret_cast<const uint8_t*>(whole.data()) + 3);
    std::string buffer = whole;
    TFrame frame;
    int need = -1;
    ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Frame);
    EXPECT_EQ(frame.Cmd, cmd);
    EXPECT_EQ(frame.Payload, payload);
    EXPECT_TRUE(buffer.empty());
  }
}

// The two bytes form a signed number, low byte first: FF 80 is 0x80FF, and 33023 - 65536 = -32513.
// The result must be the same whether or not more bytes follow the header.
TEST(FramesTest, NegativeLengthIsBadLengthAndStaysInTheBuffer) {
  const struct {
    std::string Header;
    int Length;
  } cases[] = {
      {Bytes({'U', 0xFF, 0xFF}), -1},
      {Bytes({'L', 0x00, 0x80}), -32768},
      {Bytes({'G', 0xFF, 0x80}), -32513},
      {Bytes({'\0', 0x01, 0xFF}), -255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Length);
    for (const std::string& tail : {std::string(), std::string(40, 'x')}) {
      std::string buffer = c.Header + tail;
      EXPECT_EQ(PeekLength(buffer), c.Length);
      TFrame frame;
      int need = -1;
      EXPECT_EQ(CutFrame(buffer, frame, &need), TCutResult::BadLength);
      EXPECT_EQ(need, 0);
      // CutFrame leaves the bad header in place, so calling it again gives the same answer.
      // Getting rid of the bytes is up to the caller.
      EXPECT_EQ(buffer, c.Header + tail);
      TFrameView view;
      need = -1;
      EXPECT_EQ(PeekFrame(buffer.data(), buffer.size(), view, &need), TCutResult::BadLength);
      EXPECT_EQ(view.Len, c.Length) << "the bad length is reported";
      EXPECT_EQ(need, 0);
    }
  }
}

// The third frame is 8 bytes long and 5 of them are present, so after two cuts 3 are missing.
// Appending those to the same buffer is enough to go on; the caller keeps no other state between
// calls.
TEST(FramesTest, JoinedFramesAreCutInOrder) {
  const std::string a = EncodeFrame('U', "john@secret");
  const std::string b = EncodeFrame('L', "");
  const std::string c = EncodeFrame('G', std::string(1, '\0') + "data");
  std::string buffer = a + b + c.substr(0, 5);
  TFrame frame;
  int need = -1;
  ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Frame);
  EXPECT_EQ(frame.Cmd, 'U');
  EXPECT_EQ(frame.Payload, "john@secret");
  EXPECT_EQ(buffer, b + c.substr(0, 5));
  ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Frame);
  EXPECT_EQ(frame.Cmd, 'L');
  EXPECT_EQ(frame.Payload, "");
  EXPECT_EQ(buffer, c.substr(0, 5));
  ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Incomplete);
  EXPECT_EQ(need, static_cast<int>(c.size() - 5));
  buffer += c.substr(5);
  ASSERT_EQ(CutFrame(buffer, frame, &need), TCutResult::Frame);
  EXPECT_EQ(frame.Cmd, 'G');
  EXPECT_EQ(frame.Payload, std::string(1, '\0') + "data");
  EXPECT_TRUE(buffer.empty());
}

// Low byte first again: 1000 is 3 * 256 + 232, so it is stored as 232, 3, 0, 0. The smallest and
// largest values make sure the sign bit survives in both directions.
TEST(FramesTest, Int32RoundTripsLittleEndianAndSigned) {
  const struct {
    int32_t Value;
    std::string Encoded;
  } cases[] = {
      {0, Bytes({0, 0, 0, 0})},
      {1000, Bytes({232, 3, 0, 0})},
      {1456, Bytes({176, 5, 0, 0})},
      {0x01020304, Bytes({4, 3, 2, 1})},
      {-1, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {-2, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {INT32_MAX, Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
      {INT32_MIN, Bytes({0, 0, 0, 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    std::string out = "ab";
    PutInt32(out, c.Value);
    EXPECT_EQ(out, "ab" + c.Encoded);
    // Reading at offset 2 skips the "ab" that PutInt32 had to leave in place. The next check shows
    // that bytes behind the field, such as a file name, do not affect the value.
    EXPECT_EQ(GetInt32(out, 2), c.Value);
    EXPECT_EQ(GetInt32(c.Encoded + "name", 0), c.Value);
  }
  // A payload shorter than its field reads no byte beyond its end.
  EXPECT_EQ(GetInt32(Bytes({0xE8, 0x03}), 0), 1000);
  EXPECT_EQ(GetInt32("", 0), 0);
}

// Checks the mapping both ways: the letter gives the variant, and the variant's three properties
// lead back to the same letter.
TEST(FramesTest, LoginVariantOfTheEightLetters) {
  const TLoginVariant expected[] = {
      {'O', 512, true, false},   {'U', 512, false, false},  {'A', 1456, false, false},
      {'E', 1456, true, false},  {'a', 1456, false, true},  {'e', 1456, true, true},
      {'D', 8192, false, false}, {'N', 8192, true, false},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.Letter);
    auto v = LoginVariantOf(e.Letter);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Letter, e.Letter);
    EXPECT_EQ(v->BlockSize, e.BlockSize);
    EXPECT_EQ(v->UploadOnly, e.UploadOnly);
    EXPECT_EQ(v->TimeStamp, e.TimeStamp);
    EXPECT_EQ(LoginLetterFor(e.BlockSize, e.UploadOnly, e.TimeStamp), e.Letter);
  }
  // Includes lowercase forms of real login letters, since 'a' and 'e' are valid but 'o', 'u', 'd'
  // and 'n' are not.
  for (char other : {'o', 'u', 'd', 'n', 'L', 'G', 'Z', 'C', 'M', 'X', 'T', '\0', '@'})
    EXPECT_FALSE(LoginVariantOf(other).has_value()) << static_cast<int>(other);
  // No letter asks for a time stamp with 512 or 8192 byte blocks.
  EXPECT_EQ(LoginLetterFor(512, false, true), 0);
  EXPECT_EQ(LoginLetterFor(8192, true, true), 0);
  // A block size without a letter, such as 1024, also gives 0. The caller must check for that
  // before using the result as a command letter.
  EXPECT_EQ(LoginLetterFor(1024, false, false), 0);
}

}  // namespace
}  // namespace moxf
