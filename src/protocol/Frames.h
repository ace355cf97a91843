// Frames of the file-exchange protocol, both directions: one command letter,
// a 16-bit little-endian signed payload length (0 to 32767), the payload.
// Shared by the server and the client library; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace moxf {

constexpr int kFrameHeader = 3;
constexpr int kMaxPayload = 32767;
constexpr int kWindowBlocks = 8;

// Server to client
constexpr char kLoginPrompt = 'O', kReady = 'L', kTimeStamp = 'T', kUploadGo = 'G',
               kBlockAck = 'Y', kUploadDone = 'C', kTransferEnd = 'X', kFileAnnounce = 'L',
               kDataBlock = 'P';
// Client to server
constexpr char kUploadRequest = 'L', kOutboxRequest = 'L', kUploadBlock = 'G', kDataAck = 'Z',
               kFileConfirm = 'C';

struct TFrame {
  char Cmd = 0;
  std::string Payload;  // bytes
};

// A frame seen in place, in the bytes that hold it.
struct TFrameView {
  char Cmd = 0;
  int Len = 0;  // negative for a bad length field
  const uint8_t* Payload = nullptr;
};

std::string EncodeFrame(char ACmd, const std::string& APayload);
// Appends one frame to AOut: header and payload, so that many frames can leave in one write.
void AppendFrame(std::string& AOut, char ACmd, const void* APayload, int ALen);
std::string EncodeFrame(char ACmd, const void* APayload, int ALen);

enum class TCutResult { Frame, Incomplete, BadLength };
// The frame cutter: looks at the frame at the front of AData without copying.
// ANeed is the number of bytes still missing when Incomplete (0 while the
// header itself is incomplete); AFrame.Len holds a bad length.
TCutResult PeekFrame(const char* AData, size_t ASize, TFrameView& AFrame, int* ANeed = nullptr);
// Cuts one frame from the front of ABuffer (removing it on success).
// ANeed is the number of bytes still missing when Incomplete (0 while the
// header itself is incomplete).
TCutResult CutFrame(std::string& ABuffer, TFrame& AFrame, int* ANeed = nullptr);
// The payload length of the frame at the front, or nullopt while the header is incomplete.
std::optional<int> PeekLength(const std::string& ABuffer);
// The length field of a frame whose header is complete (negative for a bad one).
inline int FrameLength(const char* AFrame) {
  const auto lo = static_cast<uint8_t>(AFrame[1]);
  const auto hi = static_cast<uint8_t>(AFrame[2]);
  return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
}

void PutInt32(std::string& AOut, int32_t AValue);
int32_t GetInt32(const std::string& AData, size_t AOffset);  // little-endian, signed

// Login letters with their block size, delivery and time variant.
struct TLoginVariant {
  char Letter;
  int BlockSize;
  bool UploadOnly;
  bool TimeStamp;
};
std::optional<TLoginVariant> LoginVariantOf(char ALetter);
// The letter for a block size and the two switches, or 0 when none exists.
char LoginLetterFor(int ABlockSize, bool AUploadOnly, bool ATimeStamp);

}  // namespace moxf
