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
#include <utility>
#include <vector>

#include "SessionHarness.h"
#include "client/MoxfClient.h"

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

// The harness's session as the link of the client library's delivery
// loop: the client's answers to the frames of one round go in one feed.
class THarnessLink : public moxf::TDeliveryLink {
 public:
  explicit THarnessLink(TSessionHarness& AHarness) : FHarness(AHarness) {}
  moxf::TClientStatus Send(char ACmd, const std::string& APayload) override {
    FAnswer += moxf::EncodeFrame(ACmd, APayload);
    return {};
  }
  moxf::TClientStatus Receive(moxf::TFrame& AFrame) override {
    if (FNext == FFrames.size()) {
      if (FAnswer.empty()) Fault("the delivery stalled: the client has nothing to answer");
      if (++FRounds > 100000) Fault("the delivery stalled: it goes on and on");
      FHarness.Feed(FAnswer);
      FAnswer.clear();
      if (FHarness.Closed()) return {moxf::TClientError::Broken, "closed"};
      FFrames = FHarness.TakeFrames();
      FNext = 0;
      if (FFrames.empty()) Fault("the delivery stalled: the server waits, and so does the client");
    }
    AFrame = std::move(FFrames[FNext++]);
    return {};
  }

 private:
  TSessionHarness& FHarness;
  std::string FAnswer;
  std::vector<moxf::TFrame> FFrames;
  size_t FNext = 0;
  int FRounds = 0;
};

// Acknowledges each full block and checks that each file arrived whole.
class TCheckingTaker : public moxf::TDeliveryTaker {
 public:
  TCheckingTaker(TSessionHarness& AHarness, int ABlockSize)
      : FHarness(AHarness), FBlockSize(static_cast<size_t>(ABlockSize)) {}
  moxf::TClientStatus Begin(moxf::TFetchedFile&) override {
    if (++FFiles > moxf::kMaxSendFiles) Fault("more than 32 files in one delivery");
    return {};
  }
  moxf::TClientStatus Block(moxf::TFetchedFile&, uint32_t, const char*, size_t ALen,
                            bool& AAck) override {
    if (ALen > FBlockSize) Fault("a block longer than the block size");
    AAck = ALen == FBlockSize;
    return {};
  }
  moxf::TClientStatus End(moxf::TFetchedFile&, bool&) override {
    if (!FHarness.DeliveredWhole())
      Fault("'" + FHarness.DeliveredName() + "' did not arrive whole");
    return {};
  }

 private:
  TSessionHarness& FHarness;
  const size_t FBlockSize;
  int FFiles = 0;
};

// One outbox request taken to its end, as a client that follows the
// protocol; the delivery may end with the connection.
void Deliver(TSessionHarness& AHarness, int ABlockSize) {
  THarnessLink link(AHarness);
  TCheckingTaker taker(AHarness, ABlockSize);
  std::vector<moxf::TFetchedFile> files;
  const moxf::TClientStatus st = moxf::ReceiveDelivery(link, ABlockSize, taker, files);
  if (!st.Ok() && st.Kind != moxf::TClientError::Broken)
    Fault("an unexpected frame in a delivery: " + st.Message);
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
