// The client library's delivery loop against a scripted link: what it sends
// back for each frame as the taker's answers ask, and where it stops. Tests,
// the fuzz target and the benchmark build their slow or broken clients on
// these answers, so a loop that ignored one would make their checks pass
// for the wrong reason.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "client/MoxfClient.h"

namespace moxf {
namespace {

constexpr int kBlock = 4;

std::string Announce(const std::string& AName, int32_t ASize) {
  std::string p;
  PutInt32(p, ASize);
  return p + AName;
}
std::string Block(int ASeq, const std::string& AData) {
  return std::string(1, static_cast<char>(ASeq)) + AData;
}

// Hands out the scripted frames and notes what the loop sends, as "letter"
// or "letter+payload" for an acknowledgement ("Z0", "Z1", ...).
class TScriptLink : public TDeliveryLink {
 public:
  explicit TScriptLink(std::deque<TFrame> AFrames) : FFrames(std::move(AFrames)) {}
  std::vector<std::string> Sent;
  TClientStatus Send(char ACmd, const std::string& APayload) override {
    std::string text(1, ACmd);
    if (ACmd == kDataAck) text += std::to_string(static_cast<uint8_t>(APayload[0]));
    if (ACmd == kFileConfirm) text += std::to_string(GetInt32(APayload, 0));
    Sent.push_back(text);
    return {};
  }
  TClientStatus Receive(TFrame& AFrame) override {
    if (FFrames.empty()) return {TClientError::Broken, "no more frames"};
    AFrame = FFrames.front();
    FFrames.pop_front();
    return {};
  }

 private:
  std::deque<TFrame> FFrames;
};

// Each step answers as the case says.
class TScriptTaker : public TDeliveryTaker {
 public:
  std::function<TClientStatus(TFetchedFile&)> OnBegin;
  std::function<bool(uint32_t ABlockNo)> Ack;  // whether block ABlockNo is acknowledged
  std::function<bool(const TFetchedFile&)> Confirm;
  std::string Data;
  TClientStatus Begin(TFetchedFile& AFile) override { return OnBegin ? OnBegin(AFile) : TClientStatus{}; }
  TClientStatus Block(TFetchedFile&, uint32_t ABlockNo, const char* AData, size_t ALen,
                      bool& AAck) override {
    Data.append(AData, ALen);
    if (Ack) AAck = Ack(ABlockNo);
    return {};
  }
  TClientStatus End(TFetchedFile& AFile, bool& AConfirm) override {
    if (Confirm) AConfirm = Confirm(AFile);
    return {};
  }
};

TEST(DeliveryLoopTest, SendsWhatTheTakerAsksAndStopsWhereItSays) {
  const std::deque<TFrame> twoFiles = {
      {kFileAnnounce, Announce("a/b.txt", 6)}, {kDataBlock, Block(0, "abcd")},
      {kDataBlock, Block(1, "ef")},            {kFileAnnounce, Announce("c", 0)},
      {kDataBlock, Block(0, "")},              {kTransferEnd, ""}};
  struct TCase {
    const char* Label;
    std::deque<TFrame> Frames;
    std::function<void(TScriptTaker&)> Setup;
    std::vector<std::string> Sent;
    TClientError Kind;
    std::vector<std::string> Confirmed;  // announced names
  };
  const std::vector<TCase> cases = {
      {"EveryBlockAckedEveryFileConfirmed", twoFiles, nullptr,
       {"L", "Z0", "Z1", "C6", "Z0", "C0"}, TClientError::None, {"a/b.txt", "c"}},
      {"AcksKeptBack", twoFiles, [](TScriptTaker& T) { T.Ack = [](uint32_t) { return false; }; },
       {"L", "C6", "C0"}, TClientError::None, {"a/b.txt", "c"}},
      {"OnlyFirstBlocksAcked", twoFiles,
       [](TScriptTaker& T) { T.Ack = [](uint32_t ABlockNo) { return ABlockNo == 0; }; },
       {"L", "Z0", "C6", "Z0", "C0"}, TClientError::None, {"a/b.txt", "c"}},
      {"NoConfirmationEndsTheDelivery", twoFiles,
       [](TScriptTaker& T) { T.Confirm = [](const TFetchedFile&) { return false; }; },
       {"L", "Z0", "Z1"}, TClientError::None, {}},
      {"RefusedAnnouncementTakesNoBlock", twoFiles,
       [](TScriptTaker& T) {
         T.OnBegin = [](TFetchedFile&) { return TClientStatus{TClientError::LocalFile, "full"}; };
       },
       {"L"}, TClientError::LocalFile, {}},
      {"WrongSequenceIsNotAcknowledged",
       {{kFileAnnounce, Announce("x", 6)}, {kDataBlock, Block(0, "abcd")}, {kDataBlock, Block(2, "ef")}},
       nullptr, {"L", "Z0"}, TClientError::Protocol, {}},
      {"CutInTheMiddle", {{kFileAnnounce, Announce("x", 6)}, {kDataBlock, Block(0, "abcd")}},
       nullptr, {"L", "Z0"}, TClientError::Broken, {}},
      {"BlockInsteadOfAnnouncement", {{kDataBlock, Block(0, "ab")}}, nullptr, {"L"},
       TClientError::Protocol, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TScriptLink link(c.Frames);
    TScriptTaker taker;
    if (c.Setup) c.Setup(taker);
    std::vector<TFetchedFile> files;
    const TClientStatus st = ReceiveDelivery(link, kBlock, taker, files);
    EXPECT_EQ(st.Kind, c.Kind) << st.Message;
    EXPECT_EQ(link.Sent, c.Sent);
    std::vector<std::string> confirmed;
    for (const auto& f : files) confirmed.push_back(f.Announced);
    EXPECT_EQ(confirmed, c.Confirmed);
  }
}

}  // namespace
}  // namespace moxf
