// Frame encoding and cutting; see Frames.h.
#include "protocol/Frames.h"

namespace moxf {

// The length goes out low byte first, so 300 (0x012C) is written as 2C 01. ALen is not checked
// here: the caller keeps it within 0 to kMaxPayload, since a larger value sets the sign bit and
// reads back as negative.
void AppendFrame(std::string& AOut, char ACmd, const void* APayload, int ALen) {
  const char header[kFrameHeader] = {ACmd, static_cast<char>(ALen & 0xFF),
                                     static_cast<char>((ALen >> 8) & 0xFF)};
  AOut.append(header, kFrameHeader);
  if (ALen > 0) AOut.append(static_cast<const char*>(APayload), static_cast<size_t>(ALen));
}

std::string EncodeFrame(char ACmd, const void* APayload, int ALen) {
  std::string out;
  out.reserve(static_cast<size_t>(ALen) + kFrameHeader);
  AppendFrame(out, ACmd, APayload, ALen);
  return out;
}

std::string EncodeFrame(char ACmd, const std::string& APayload) {
  return EncodeFrame(ACmd, APayload.data(), static_cast<int>(APayload.size()));
}

std::optional<int> PeekLength(const std::string& ABuffer) {
  if (ABuffer.size() < static_cast<size_t>(kFrameHeader)) return std::nullopt;
  return FrameLength(ABuffer.data());
}

// AFrame is filled as soon as the header is there, so after Incomplete its Payload may point at
// fewer than Len bytes. With Len 10 and 8 bytes at hand, total is 13 and ANeed becomes 5. The view
// owns nothing and holds only while AData stays unchanged.
TCutResult PeekFrame(const char* AData, size_t ASize, TFrameView& AFrame, int* ANeed) {
  if (ANeed) *ANeed = 0;
  if (ASize < static_cast<size_t>(kFrameHeader)) return TCutResult::Incomplete;
  AFrame.Cmd = AData[0];
  AFrame.Len = FrameLength(AData);
  AFrame.Payload = reinterpret_cast<const uint8_t*>(AData) + kFrameHeader;
  if (AFrame.Len < 0) return TCutResult::BadLength;
  size_t total = static_cast<size_t>(AFrame.Len) + kFrameHeader;
  if (ASize < total) {
    if (ANeed) *ANeed = static_cast<int>(total - ASize);
    return TCutResult::Incomplete;
  }
  return TCutResult::Frame;
}

// The view points into ABuffer, so the payload must be copied out before the erase. Unless a whole
// frame is there, ABuffer and AFrame stay as they were; a bad length therefore comes back on every
// further call until the caller drops the buffer.
TCutResult CutFrame(std::string& ABuffer, TFrame& AFrame, int* ANeed) {
  TFrameView view;
  TCutResult r = PeekFrame(ABuffer.data(), ABuffer.size(), view, ANeed);
  if (r != TCutResult::Frame) return r;
  AFrame.Cmd = view.Cmd;
  AFrame.Payload.assign(ABuffer, kFrameHeader, static_cast<size_t>(view.Len));
  ABuffer.erase(0, static_cast<size_t>(view.Len) + kFrameHeader);
  return TCutResult::Frame;
}

// Shifting the unsigned form keeps the bytes of a negative value well defined: -2 goes out as FE
// FF FF FF.
void PutInt32(std::string& AOut, int32_t AValue) {
  auto v = static_cast<uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) AOut += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Bytes past the end count as zero instead of failing, so the two bytes 05 01 give 261; a caller
// that must tell short data apart checks the size first.
int32_t GetInt32(const std::string& AData, size_t AOffset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    size_t at = AOffset + static_cast<size_t>(i);
    // Without the unsigned cast a byte from 0x80 up could sign-extend and spoil the higher bytes.
    uint32_t b = at < AData.size() ? static_cast<uint8_t>(AData[at]) : 0;
    v |= b << (8 * i);
  }
  return static_cast<int32_t>(v);
}

namespace {
// Each letter, and each mix of block size and switches, stands here once, so lookups either way
// have one answer whatever the order.
constexpr TLoginVariant kVariants[] = {
    {'O', 512, true, false},  {'U', 512, false, false},  {'A', 1456, false, false},
    {'E', 1456, true, false}, {'a', 1456, false, true},  {'e', 1456, true, true},
    {'D', 8192, false, false}, {'N', 8192, true, false},
};
}  // namespace

std::optional<TLoginVariant> LoginVariantOf(char ALetter) {
  for (const auto& v : kVariants)
    if (v.Letter == ALetter) return v;
  return std::nullopt;
}

// Not every mix has a letter: 512 with the time stamp gives 0, so the caller must test the result.
char LoginLetterFor(int ABlockSize, bool AUploadOnly, bool ATimeStamp) {
  for (const auto& v : kVariants)
    if (v.BlockSize == ABlockSize && v.UploadOnly == AUploadOnly && v.TimeStamp == ATimeStamp)
      return v.Letter;
  return 0;
}

}  // namespace moxf
