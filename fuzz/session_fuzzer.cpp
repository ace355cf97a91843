// Fuzz target: the frame reader and dispatcher. A connection's session on
// the in-memory program directory is fed the input as bytes from the wire,
// in pieces, with its disk work run as the server runs it; whatever the
// client sends, the session stays inside the program's directories, sends
// only well-formed frames, delivers only the bytes of the files it
// announces, acknowledges only uploads that are stored, and never logs
// the password of a login.
//
// Input: a flags byte, a byte that chooses how the rest is cut into pieces
// (0: one piece), then the bytes the client sends. Flags: bit 0 turns the
// debug log off, bit 1 writes the log out every 250 lines instead of every
// line, bit 2 leaves disk work pending while the next piece arrives.
// Bytes that begin with a whole PROXY header are a balancer's connection:
// the header is read as the server reads it, and the rest goes to the session.
#include <cstddef>
#include <cstdint>
#include <string>

#include "SessionHarness.h"
#include "platform/ProxyHeader.h"

namespace {

// What the client sent that the log may show: every payload but the part of
// a login after its first '@', where the password travels.
std::string Showable(std::string AWire) {
  std::string shown;
  moxf::TFrame frame;
  while (moxf::CutFrame(AWire, frame) == moxf::TCutResult::Frame) {
    const std::string& p = frame.Payload;
    shown += (moxf::LoginVariantOf(frame.Cmd) ? p.substr(0, p.find('@')) : p) + '\n';
  }
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  using moxf::fuzz::TSessionHarness;
  if (ASize < 2) return 0;
  const uint8_t flags = AData[0];
  uint32_t cut = AData[1];
  std::string wire(reinterpret_cast<const char*>(AData) + 2, ASize - 2);
  moxf::TProxyHeader header;
  std::string why;
  const moxf::TProxyParse parsed = moxf::ParseProxyHeader(wire.data(), wire.size(), header, why);
  if (parsed == moxf::TProxyParse::Malformed && why.empty())
    moxf::fuzz::Fault("a PROXY header refused without a reason");
  if (parsed == moxf::TProxyParse::Complete) {
    if (header.Length == 0 || header.Length > wire.size() ||
        header.HasAddress == header.Address.empty())
      moxf::fuzz::Fault("a PROXY header read beyond its bytes or without its address");
    // The server reads a header as its pieces come: each beginning must wait.
    for (size_t n = 0; n < header.Length; ++n)
      if (moxf::ParseProxyHeader(wire.data(), n, header, why) != moxf::TProxyParse::Incomplete)
        moxf::fuzz::Fault("the beginning of a PROXY header was not taken as one");
    moxf::ParseProxyHeader(wire.data(), wire.size(), header, why);
    wire.erase(0, header.Length);
  }

  TSessionHarness::TOptions options;
  options.Debug = (flags & 1) == 0;
  options.MaxLines = (flags & 2) ? 250 : 1;
  const bool lazy = (flags & 4) != 0;
  options.CommandText =
      "/fuzz/users/ann/x.txt,further,fields\r\n"
      "\"/fuzz/users/john/a.txt\"\r\n"
      "/fuzz/users/john/missing.txt\r\n"
      "   \r\n"
      ",an empty first field\r\n"
      "/fuzz/users/john/sub\r\n"
      "/fuzz/users/john/../john/b.bin\n";
  TSessionHarness harness(options);

  size_t at = 0;
  for (int piece = 0; at < wire.size() && !harness.Closed(); ++piece) {
    size_t len = wire.size() - at;
    if (cut != 0) {
      cut = cut * 1103515245u + 12345u;
      len = std::min(len, static_cast<size_t>(1 + (cut >> 16) % 97));
    }
    harness.Feed(wire.substr(at, len), lazy && piece % 2 == 0);
    at += len;
    harness.TakeFrames();
  }
  // The password reaches the log only where the client put it elsewhere.
  const std::string password = moxf::fuzz::kPassword;
  if (harness.LogText().find(password) != std::string::npos &&
      Showable(wire).find(password) == std::string::npos)
    moxf::fuzz::Fault("the password of a login reached the log");
  return 0;
}
