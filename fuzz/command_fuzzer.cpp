// Fuzz target: "command.upd". The input is john's command file; a client
// that behaves logs in, asks for its outbox twice and takes every file
// (acknowledging each full block, confirming each file) until TransferEnd.
// The paths may name anything: the server may read files anywhere in the
// program's directories, finds nothing outside them, and may change only
// john's home directory and the log. Besides the session's own checks: each
// file arrives whole, a delivery stops at 32 files and never stalls, and a
// command file that is kept holds only lines it held before.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "SessionHarness.h"

namespace {

using moxf::fuzz::Fault;
using moxf::fuzz::TSessionHarness;

std::set<std::string> LinesOf(const std::string& AText) {
  std::set<std::string> lines;
  for (size_t at = 0; at < AText.size();) {
    size_t end = AText.find('\n', at);
    if (end == std::string::npos) end = AText.size();
    std::string line = AText.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.insert(line);
    at = end + 1;
  }
  return lines;
}

// One outbox request taken to its end, as a client that follows the protocol.
void Deliver(TSessionHarness& AHarness, int ABlockSize) {
  AHarness.Feed(moxf::EncodeFrame(moxf::kOutboxRequest, ""));
  int files = 0;
  int64_t received = 0;
  for (int rounds = 0; !AHarness.Closed(); ++rounds) {
    auto frames = AHarness.TakeFrames();
    if (frames.empty()) Fault("the delivery stalled: the server waits, and so does the client");
    std::string answer;
    for (const auto& frame : frames) {
      if (frame.Cmd == moxf::kTransferEnd) return;
      if (frame.Cmd == moxf::kFileAnnounce) {
        if (++files > moxf::kMaxSendFiles) Fault("more than 32 files in one delivery");
        received = 0;
        continue;
      }
      if (frame.Cmd != moxf::kDataBlock)
        Fault(std::string("an unexpected frame in a delivery: ") + frame.Cmd);
      const auto data = static_cast<int64_t>(frame.Payload.size()) - 1;
      received += data;
      if (data == ABlockSize) {
        answer += moxf::EncodeFrame(moxf::kDataAck, frame.Payload.substr(0, 1));
        continue;
      }
      if (!AHarness.DeliveredWhole())
        Fault("'" + AHarness.DeliveredName() + "' did not arrive whole");
      std::string count;
      moxf::PutInt32(count, static_cast<int32_t>(received));
      answer += moxf::EncodeFrame(moxf::kFileConfirm, count);
    }
    if (answer.empty() || rounds > 100000)
      Fault("the delivery stalled: the client has nothing to answer");
    AHarness.Feed(answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  TSessionHarness::TOptions options;
  options.CommandTarget = true;
  options.MaxLines = 250;
  options.CommandText = text;
  TSessionHarness harness(options);
  harness.TakeFrames();
  harness.Feed(moxf::EncodeFrame('U', std::string("john@") + moxf::fuzz::kPassword));
  auto frames = harness.TakeFrames();
  if (frames.size() != 1 || frames[0].Cmd != moxf::kReady) Fault("john could not log in");
  for (int round = 0; round < 2 && !harness.Closed(); ++round) Deliver(harness, 512);

  // What is kept of the command file are lines it held, never new text.
  const std::string command = std::string(moxf::fuzz::kHome) + "command.upd";
  if (const auto* node = harness.Fs().Find(command)) {
    const auto before = LinesOf(text);
    for (const auto& line : LinesOf(node->Data))
      if (!before.count(line)) Fault("the command file was rewritten with a line it never held");
  }
  return 0;
}
