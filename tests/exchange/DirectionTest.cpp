// Frames of one direction arriving during a transfer of the other, driven
// through the session's frame reader with real frames: acknowledgements and
// confirmations of a delivery never touch an upload, and an upload request
// ends a delivery for good, so that nothing of it is sent or deleted later.
#include <string>
#include <vector>

#include "ExchangeFixture.h"

namespace moxf::test {
namespace {

class DirectionTest : public TExchangeFixture {
 protected:
  // A new connection that logs in as john with 512-byte blocks.
  void WireLogin() {
    Login(0, "");
    ASSERT_EQ(Text(Feed(Frame('U', std::string("john@") + kPassword))), "L");
    ASSERT_EQ(Client().UserName, "john");
  }
  static std::string UploadRequest(const std::string& AName, int32_t ASize) {
    return Frame('L', Int32(ASize) + AName);
  }
  static std::string UploadBlock(int ASeq, const std::string& AData) {
    return Frame('G', std::string(1, static_cast<char>(ASeq)) + AData);
  }
  // Delivery frames that mean something only to a delivery.
  static std::string DeliveryFrames() {
    return Frame('Z', Bytes({0})) + Frame('Z', Bytes({1})) + Frame('C', Int32(512)) +
           Frame('Z', Bytes({7})) + Frame('C', Int32(0));
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const auto& n : ListNames(RecvDir))
      if (!n.ends_with(".rcv")) out.push_back(n);
    return out;
  }
};

// The same upload of three full blocks and a short one, with acknowledgements
// and confirmations put in at different places: each read is one step and
// the frames the session sends for it.
TEST_F(DirectionTest, DeliveryFramesLeaveAnUploadAlone) {
  const std::string data = RandomBytes(3 * 512 + 100, 31);
  auto block = [&](int AIndex) {
    return UploadBlock(AIndex, data.substr(static_cast<size_t>(AIndex) * 512, 512));
  };
  const std::string y1 = Bytes({'Y', 1}), y2 = Bytes({'Y', 2}), y3 = Bytes({'Y', 3});
  const std::string done = "C" + Int32(static_cast<int32_t>(data.size())) + "|L";
  struct TStep {
    std::string Bytes;
    std::string Sent;
  };
  struct TCase {
    const char* Label;
    std::vector<TStep> Steps;
    size_t Uploads;  // stored in the end
  };
  const std::string request = UploadRequest("up.bin", static_cast<int32_t>(data.size()));
  const std::vector<TCase> cases = {
      {"EachInAReadOfItsOwn",
       {{request, "Gup.bin"},
        {Frame('Z', Bytes({0})), ""},
        {Frame('C', Int32(0)), ""},
        {block(0), y1},
        {Frame('Z', Bytes({1})), ""},
        {Frame('Z', Bytes({0})), ""},
        {Frame('C', Int32(512)), ""},
        {block(1), y2},
        {Frame('C', Int32(1024)), ""},
        {block(2), y3},
        {block(3), done}},
       1},
      {"InTheReadsOfTheBlocks",
       {{request + DeliveryFrames(), "Gup.bin"},
        {block(0) + DeliveryFrames() + block(1), y1 + "|" + y2},
        {DeliveryFrames() + block(2) + DeliveryFrames(), y3},
        {block(3), done}},
       1},
      // Behind the last block they wait for its completion, then find no
      // transfer at all; the next upload still goes ahead.
      {"WhileTheUploadIsStored",
       {{request, "Gup.bin"},
        {block(0) + block(1) + block(2), y1 + "|" + y2 + "|" + y3},
        {block(3) + DeliveryFrames() + UploadRequest("next.txt", 1) + UploadBlock(0, "n"),
         done + "|Gnext.txt|C" + Int32(1) + "|L"}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    WireLogin();
    for (size_t i = 0; i < c.Steps.size(); ++i) {
      EXPECT_EQ(Text(Feed(c.Steps[i].Bytes)), c.Steps[i].Sent) << "step " << i;
      if (i + 1 < c.Steps.size()) {
        ASSERT_NE(Up(), nullptr) << "step " << i;
        EXPECT_TRUE(Up()->File.IsOpen());
      }
    }
    EXPECT_FALSE(Sess->CloseRequested());
    auto stored = Stored();
    ASSERT_FALSE(stored.empty());
    EXPECT_TRUE(stored[0].ends_with("_john_up.bin")) << stored[0];
    EXPECT_TRUE(ReadFile(RecvDir + stored[0]) == data) << "the stored file is not whole";
    EXPECT_EQ(stored.size(), c.Uploads);
  }
}

// An upload request in the middle of a delivery ends it: its file is
// closed, and acknowledgements and confirmations that follow send no block
// and delete nothing, neither a file cut off part way nor one whose last
// block had gone out but that was never confirmed.
TEST_F(DirectionTest, UploadRequestEndsADelivery) {
  struct TCase {
    const char* Label;
    size_t FirstSize;  // of "a.bin", the file under way
    bool OneRead;      // the request and what follows arrive together
  };
  for (const TCase& c :
       {TCase{"PartWay", 20 * 512 + 1, false}, TCase{"PartWayOneRead", 20 * 512 + 1, true},
        TCase{"AfterItsLastBlock", 100, false}, TCase{"AfterItsLastBlockOneRead", 100, true}}) {
    SCOPED_TRACE(c.Label);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    const std::string first = RandomBytes(c.FirstSize, 8);
    WriteFile(Home + "a.bin", first);
    WriteFile(Home + "b.txt", "second");
    WireLogin();
    auto sent = Feed(Frame('L'));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].Cmd, 'L');
    EXPECT_EQ(sent[0].Payload, Int32(static_cast<int32_t>(c.FirstSize)) + "a.bin");
    ASSERT_NE(Del(), nullptr);
    const int fd = Del()->File.Fd();
    if (c.FirstSize > 512) {
      ASSERT_TRUE(FdOpenOn(fd, Home + "a.bin"));
      EXPECT_EQ(Text(Feed(Frame('Z', Bytes({0})))), "P" + Bytes({8}) + first.substr(8 * 512, 512));
    }

    const std::string request = UploadRequest("up.txt", 3);
    if (c.OneRead) {
      const std::string confirm = Frame('C', Int32(static_cast<int32_t>(c.FirstSize)));
      EXPECT_EQ(Text(Feed(request + DeliveryFrames() + confirm)), "Gup.txt");
    } else {
      EXPECT_EQ(Text(Feed(request)), "Gup.txt");
      EXPECT_EQ(Del(), nullptr);
      EXPECT_FALSE(FdOpenOn(fd, Home + "a.bin")) << "the delivery's file is still open";
      for (int seq : {1, 2, 7, 8}) EXPECT_EQ(Text(Feed(Frame('Z', Bytes({seq})))), "") << seq;
      EXPECT_EQ(Text(Feed(Frame('C', Int32(static_cast<int32_t>(c.FirstSize))))), "");
      EXPECT_EQ(Text(Feed(Frame('C', Int32(6)))), "");
    }
    EXPECT_EQ(Del(), nullptr);
    EXPECT_FALSE(FdOpenOn(fd, Home + "a.bin")) << "the delivery's file is still open";
    EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"a.bin", "b.txt"}));

    // The upload that ended it goes on undisturbed, and the home directory
    // stays as it was after it too.
    ASSERT_NE(Up(), nullptr);
    EXPECT_EQ(Text(Feed(UploadBlock(0, "abc"))), "C" + Int32(3) + "|L");
    EXPECT_EQ(Text(Feed(DeliveryFrames())), "");
    auto stored = Stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(ReadFile(RecvDir + stored[0]), "abc");
    EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"a.bin", "b.txt"}));
    EXPECT_FALSE(Sess->CloseRequested());
    for (const auto& n : ListNames(Home)) ::unlink((Home + n).c_str());
  }
}

}  // namespace
}  // namespace moxf::test
