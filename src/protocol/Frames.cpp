// Frame encoding and cutting; see Frames.h.
#include "protocol/Frames.h"

namespace moxf {

std::string EncodeFrame(char ACmd, const void* APayload, int ALen) {
  std::string out;
  out.reserve(static_cast<size_t>(ALen) + kFrameHeader);
  out += ACmd;
  out += static_cast<char>(ALen & 0xFF);
  out += static_cast<char>((ALen >> 8) & 0xFF);
  out.append(static_cast<const char*>(APayload), static_cast<size_t>(ALen));
  return out;
}

std::string EncodeFrame(char ACmd, const std::string& APayload) {
  return EncodeFrame(ACmd, APayload.data(), static_cast<int>(APayload.size()));
}

std::optional<int> PeekLength(const std::string& ABuffer) {
  if (ABuffer.size() < static_cast<size_t>(kFrameHeader)) return std::nullopt;
  auto lo = static_cast<uint8_t>(ABuffer[1]);
  auto hi = static_cast<uint8_t>(ABuffer[2]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

TCutResult CutFrame(std::string& ABuffer, TFrame& AFrame, int* ANeed) {
  if (ANeed) *ANeed = 0;
  auto len = PeekLength(ABuffer);
  if (!len) return TCutResult::Incomplete;
  if (*len < 0) return TCutResult::BadLength;
  size_t total = static_cast<size_t>(*len) + kFrameHeader;
  if (ABuffer.size() < total) {
    if (ANeed) *ANeed = static_cast<int>(total - ABuffer.size());
    return TCutResult::Incomplete;
  }
  AFrame.Cmd = ABuffer[0];
  AFrame.Payload.assign(ABuffer, kFrameHeader, static_cast<size_t>(*len));
  ABuffer.erase(0, total);
  return TCutResult::Frame;
}

void PutInt32(std::string& AOut, int32_t AValue) {
  auto v = static_cast<uint32_t>(AValue);
  for (int i = 0; i < 4; ++i) AOut += static_cast<char>((v >> (8 * i)) & 0xFF);
}

int32_t GetInt32(const std::string& AData, size_t AOffset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    size_t at = AOffset + static_cast<size_t>(i);
    uint32_t b = at < AData.size() ? static_cast<uint8_t>(AData[at]) : 0;
    v |= b << (8 * i);
  }
  return static_cast<int32_t>(v);
}

namespace {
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

char LoginLetterFor(int ABlockSize, bool AUploadOnly, bool ATimeStamp) {
  for (const auto& v : kVariants)
    if (v.BlockSize == ABlockSize && v.UploadOnly == AUploadOnly && v.TimeStamp == ATimeStamp)
      return v.Letter;
  return 0;
}

}  // namespace moxf
