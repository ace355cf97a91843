// Connections of two instances on the same receive and users directories:
// each instance hands out its own sequence numbers, so two uploads may get
// the same name at once and must still both be stored whole; and one
// account's outbox goes to one connection at a time.
#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "ExchangeFixture.h"
#include "log/TransferLog.h"
#include "platform/SystemFileSystem.h"

namespace moxf::test {
namespace {

class SharedStorageTest : public TExchangeFixture {
 protected:
  SharedStorageTest() : OtherAppDir(Tmp / "app2/"), LockDir(Tmp / "locks/") {
    MakeDirs(OtherAppDir);
    // The other instance: its own program directory and counter, the same
    // receive and users directories.
    OtherStore = std::make_unique<TUploadStore>(Fs, *Log, OtherAppDir + "FServer.ini", RecvDir);
    OtherEnv = Env;
    OtherEnv.Store = OtherStore.get();
    Env.LockDir = OtherEnv.LockDir = LockDir;
    NewOther();
  }
  ~SharedStorageTest() override {
    Other.reset();
    OtherStore.reset();
  }

  void NewOther() {
    Other.reset();
    OtherOut.clear();
    Other = std::make_unique<TSession>(OtherEnv, "127.0.0.2", OtherOut);
    OtherRunner = std::make_shared<TInlineRunner>();
    OtherRunner->Hold = true;
    Other->Runner = OtherRunner;
    Other->Client.LogIn("john");
    Other->Client.BlockSize = 512;
  }
  // The other connection's reply, its jobs run as the server runs them.
  std::string OtherDone(TEffect AEffect) {
    auto noted = std::make_shared<std::string>();
    Observe(AEffect, noted);
    std::string reply = Put(*Other, std::move(AEffect));
    while (OtherRunner->Holding()) OtherRunner->Done();
    return reply.empty() ? *noted : reply;
  }
  std::string OtherBlock(int ASeq, const std::string& AData) {
    std::string p = std::string(1, static_cast<char>(ASeq)) + AData;
    return OtherDone(Other->HandleUploadBlock(Req('G', p)));
  }
  // The files the other connection was sent, each confirmed, until the end.
  std::vector<std::string> OtherOutbox() {
    std::vector<std::string> names;
    OtherOut.clear();
    std::string reply = OtherDone(Other->HandleOutboxRequest(Req('L', "")));
    for (int rounds = 0; reply.empty() && rounds < 1000; ++rounds) {
      auto frames = SplitFrames(OtherOut);
      OtherOut.clear();
      bool ended = false;
      for (const auto& f : frames) {
        if (f.Cmd == 'L') names.push_back(f.Payload.substr(4));
        if (f.Cmd == 'P' && f.Payload.size() - 1 < 512) ended = true;
        if (f.Cmd == 'P' && !ended) {
          std::string ack(1, f.Payload[0]);
          Put(*Other, Other->HandleDataAck(Req('Z', ack)));
        }
      }
      if (ended) {
        std::string c = Int32(0);
        reply = OtherDone(Other->HandleFileConfirm(Req('C', c)));
      }
    }
    EXPECT_EQ(reply, "X");
    return names;
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> names;
    for (const auto& n : ListNames(RecvDir)) names.push_back(n);
    return names;
  }

  const std::string OtherAppDir, LockDir;
  std::unique_ptr<TUploadStore> OtherStore;
  TSessionEnv OtherEnv;
  std::string OtherOut;
  std::unique_ptr<TSession> Other;
  std::shared_ptr<TInlineRunner> OtherRunner;  // holds each job until OtherDone lets it go
};

TEST_F(SharedStorageTest, UploadsGivenTheSameNameByTwoInstancesAreBothStoredWhole) {
  // Both counters stand at 1: the two uploads are named alike at the start.
  // Whichever finishes first, neither loses its file or gets the other's.
  for (bool otherFirst : {true, false}) {
    SCOPED_TRACE(otherFirst);
    for (const auto& n : ListNames(RecvDir)) ::unlink((RecvDir + n).c_str());
    SetSequence("1");
    WriteFile(OtherAppDir + "FServer.ini", "[Setup]\r\nFileSequence=1\r\n");
    RestartStore();
    OtherStore = std::make_unique<TUploadStore>(Fs, *Log, OtherAppDir + "FServer.ini", RecvDir);
    OtherEnv.Store = OtherStore.get();
    NewOther();
    Login(512);
    const std::string mine = RandomBytes(700, 1), theirs = RandomBytes(900, 2);
    ASSERT_EQ(Request("a.txt"), "Ga.txt");
    EXPECT_EQ(Up()->FilePath, "01_john_a.txt");
    std::string req = Int32(900) + "a.txt";
    EXPECT_EQ(OtherDone(Other->HandleUploadRequest(Req('L', req))),
              "Ga.txt");
    ASSERT_NE(Other->Client.Upload(), nullptr);
    EXPECT_EQ(Other->Client.Upload()->FilePath, "01_john_a_1.txt");
    EXPECT_EQ(Block(0, mine.substr(0, 512)), "Y" + Bytes({1}));
    EXPECT_EQ(OtherBlock(0, theirs.substr(0, 512)), "Y" + Bytes({1}));
    auto finishOther = [&] { EXPECT_EQ(OtherBlock(1, theirs.substr(512)), "L"); };
    if (otherFirst) finishOther();
    EXPECT_EQ(Block(1, mine.substr(512)), "L");
    if (!otherFirst) finishOther();
    EXPECT_EQ(Stored(), (std::vector<std::string>{"01_john_a.txt", "01_john_a_1.txt"}));
    EXPECT_EQ(ReadFile(RecvDir + "01_john_a.txt"), mine);
    EXPECT_EQ(ReadFile(RecvDir + "01_john_a_1.txt"), theirs);
  }
}

TEST_F(SharedStorageTest, LeftoverOfAnUploadThatNeverFinishedIsStillReplaced) {
  WriteFile(RecvDir + "01_john_a.txt.rcv", "stale");
  const std::string data = RandomBytes(100, 3);
  EXPECT_EQ(Upload("a.txt", data), "01_john_a.txt");
  EXPECT_EQ(Stored(), std::vector<std::string>{"01_john_a.txt"});
  EXPECT_EQ(ReadFile(RecvDir + "01_john_a.txt"), data);
}

// The file system of an instance whose completion rename is watched by a
// second instance that looks for leftovers at that very moment.
class TWatchedRenameFs : public TFileSystemWrapper {
 public:
  int LeftoverErrno = 0;  // what deleting the ".rcv" as a leftover met
  TFsStatus RenameExclusive(const std::string& AFrom, const std::string& ATo) override {
    TSystemFileSystem other;  // another instance's, on the same disk
    if (const TFsStatus deleted = DeleteUnlessLocked(other, AFrom); !deleted)
      LeftoverErrno = deleted.Error;
    return TFileSystemWrapper::RenameExclusive(AFrom, ATo);
  }
};

TEST_F(SharedStorageTest, UploadIsLockedUntilItHasItsName) {
  TWatchedRenameFs fs;
  TUploadStore store(fs, *Log, OtherAppDir + "FServer.ini", RecvDir);
  TUpload upload;
  upload.FilePath = "05_john_b.txt";
  upload.File = TFileHandle(fs, store.CreateTemp(upload).Fd);
  ASSERT_TRUE(upload.File.IsOpen()) << LastErrorText();
  ASSERT_TRUE(fs.WriteAll(upload.File.Fd(), "whole", 5));
  EXPECT_EQ(store.CompleteUpload(upload, P("127.0.0.1")), TStoreResult::Stored);
  EXPECT_EQ(fs.LeftoverErrno, EBUSY);
  EXPECT_EQ(ReadFile(RecvDir + "05_john_b.txt"), "whole");
  EXPECT_FALSE(PathExists(RecvDir + "05_john_b.txt.rcv"));
}

TEST_F(SharedStorageTest, OneAccountsOutboxGoesToOneConnectionAtATime) {
  const std::string a = RandomBytes(3000, 4);
  WriteFile(Home + "a.bin", a);
  WriteFile(Home + "b.bin", "b");
  // The first connection is in the middle of its delivery.
  ASSERT_EQ(Outbox(), "");
  // The second gets an empty delivery, and nothing of the home directory goes.
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{});
  EXPECT_EQ(ListNames(Home), (std::vector<std::string>{"a.bin", "b.bin"}));
  TReceivedFile first = ReceiveFile();
  EXPECT_EQ(first.Data, a);
  EXPECT_EQ(Confirm(3000), "");
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{});
  EXPECT_EQ(ReceiveFile().Data, "b");
  EXPECT_EQ(Confirm(1), "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{});
  // Over: the next file goes to whichever asks.
  WriteFile(Home + "c.bin", "c");
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{"c.bin"});
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{});
  // A connection that ends in the middle gives the outbox up with it; its
  // file was not confirmed and goes again.
  WriteFile(Home + "d.bin", "d");
  ASSERT_EQ(Outbox(), "");
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{});
  Sess.reset();
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{"d.bin"});
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{});
  Login(512);
  // Another account is never held up by john's delivery.
  MakeDirs(UsersDir + "mary/");
  WriteFile(UsersDir + "mary/m.bin", "m");
  WriteFile(Home + "e.bin", "e");
  ASSERT_EQ(Outbox(), "");
  Other->Client.LogIn("mary");
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{"m.bin"});
}

// The disk pool may still hold the deletion job when the client has heard
// the end and asks again: the outbox is free once the deletions are done,
// not once the job is gone.
TEST_F(SharedStorageTest, OutboxIsFreeOnceTheDeliveredFilesAreDeleted) {
  WriteFile(Home + "a.bin", "a");
  ASSERT_EQ(Outbox(), "");
  ASSERT_EQ(ReceiveFile().Data, "a");
  const std::string p = Int32(1);
  Runner->Hold = true;
  EXPECT_EQ(Put(*Sess, Sess->HandleFileConfirm(Req('C', p))), "");
  ASSERT_TRUE(Sess->DiskWorkPending());
  auto job = Runner->TakeWork();
  job();
  Runner->Hold = false;
  Runner->Done();
  EXPECT_EQ(Text(TakeFrames()), "X");
  // The job still exists; another connection of the account asks.
  WriteFile(Home + "b.bin", "b");
  EXPECT_EQ(OtherOutbox(), std::vector<std::string>{"b.bin"});
}

TEST_F(SharedStorageTest, EmptyOutboxTakesNoLock) {
  EXPECT_EQ(Outbox(), "X");
  EXPECT_FALSE(PathExists(LockDir));
}

TEST_F(SharedStorageTest, OutboxThatCannotBeLockedIsNotDelivered) {
  // The lock directory cannot be made: a file stands where it would go.
  WriteFile(Tmp / "notadir", "");
  Env.LockDir = Tmp / "notadir/locks/";
  WriteFile(Home + "a.bin", "a");
  const size_t mark = Mark();
  EXPECT_EQ(Outbox(), "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"a.bin"});
  auto lines = LinesSince(mark);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Cannot lock the outbox"), std::string::npos) << lines.back();
}

// With debug logging off, an outbox that cannot be locked leaves the message
// log alone: the transfer log tells, with the lock file and the error.
TEST_F(SharedStorageTest, OutboxThatCannotBeLockedIsToldByTheTransferLog) {
  Log->SetDebugEnabled(false);
  MakeDirs(AppDir + "transfers/");
  TTransferLog transfers(AppDir + "transfers/");
  Env.Events.Transfers = &transfers;
  WriteFile(Tmp / "notadir", "");
  Env.LockDir = Tmp / "notadir/locks/";
  WriteFile(Home + "a.bin", "a");
  EXPECT_EQ(Outbox(), "X");
  EXPECT_EQ(ListNames(Home), std::vector<std::string>{"a.bin"});
  EXPECT_EQ(LogText().find("Cannot lock"), std::string::npos) << LogText();
  const std::string text = ReadFile(transfers.CurrentName());
  EXPECT_NE(text.find("event=delivery-refused account=\"john\" reason=\"cannot lock the outbox\" "
                      "lock=\"" + Env.LockDir + "john.lock\" error=\""),
            std::string::npos)
      << text;
  Env.Events.Transfers = nullptr;
}

}  // namespace
}  // namespace moxf::test
