// The service object driven in-process, without its TCP server or timer:
// temporary program, users and receive directories, a clock the test sets,
// scripted connections, and the log read back line by line. Every log line
// is in the file when the call that wrote it returns (MaxLines 1).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "log/MessLog.h"
#include "platform/Clock.h"
#include "protocol/ClientInfo.h"
#include "protocol/Frames.h"
#include "service/fMain.h"

namespace moxf::test {

inline TDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMin = 0, int ASec = 0,
                    int AMSec = 0) {
  TDateParts p;
  p.Year = AYear, p.Month = AMonth, p.Day = ADay;
  p.Hour = AHour, p.Min = AMin, p.Sec = ASec, p.MSec = AMSec;
  return EncodeDateTime(p);
}

inline constexpr double kOneSecond = 1.0 / 86400.0;
inline const char* const kPassword = "Tr0ub4dor&3";

// "%15s: " as every per-connection line begins.
inline std::string P(const std::string& APeer) { return Format("%15s: ", APeer.c_str()); }

class ProtocolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir(AppDir() + "log");
    MakeDir(UsersDir());
    MakeDir(RecvDir());
    FServer.FAppDir = AppDir();
    FServer.FUsersDir = UsersDir();
    FServer.FRecvDir = RecvDir();
    FServer.FAccessPassword = kPassword;
    FServer.FFs = &FFs;
    FServer.FNow = [this] { return FClock; };
    FServer.FPollWaitMs = 0;
    FServer.FLog =
        std::make_unique<TMessLog>(LogPath(), "", false, false, false, false, FFs, FServer.FNow);
    FServer.FLog->SetMaxLines(1);
    FServer.FLog->SetDebugEnabled(true);
    FServer.FClients = std::make_unique<TClientList>();
    // A sweep re-enables the timer; a day-long interval keeps it from ever ticking here.
    FServer.Timer.SetInterval(24 * 3600 * 1000);
  }

  std::string AppDir() const { return FDir.Path() + "app/"; }
  std::string UsersDir() const { return FDir.Path() + "app/users/"; }
  std::string RecvDir() const { return FDir.Path() + "app/recv/"; }
  std::string LogPath() const { return AppDir() + "log/FServer.log"; }
  void AddAccount(const std::string& AName) { MakeDir(UsersDir() + AName); }
  // Every missing level, without a shell.
  static void MakeDir(const std::string& APath) { std::filesystem::create_directories(APath); }

  std::shared_ptr<TFakeContext> Connect(const std::string& APeer = "127.0.0.1") {
    auto ctx = std::make_shared<TFakeContext>(APeer);
    FServer.ServerConnect(ctx);
    return ctx;
  }
  static TClientInfo& Record(const std::shared_ptr<TFakeContext>& AContext) {
    return *static_cast<PClientInfo>(AContext->Data);
  }
  // Queues the bytes and runs one ServerExecute.
  void Send(const std::shared_ptr<TFakeContext>& AContext, const std::string& ABytes) {
    AContext->Feed(ABytes);
    FServer.ServerExecute(AContext);
  }
  // The frames written since the last call, which forgets them.
  static std::vector<TOutFrame> TakeReplies(const std::shared_ptr<TFakeContext>& AContext) {
    auto frames = SplitFrames(AContext->Written);
    AContext->Written.clear();
    return frames;
  }
  // A connection logged in as john with the letter ALetter; its replies are taken.
  std::shared_ptr<TFakeContext> LoggedIn(char ALetter = 'U', const std::string& APeer = "127.0.0.1") {
    AddAccount("john");
    auto ctx = Connect(APeer);
    Send(ctx, EncodeFrame(ALetter, std::string("john@") + kPassword));
    EXPECT_EQ(Record(ctx).UserName, "john");
    TakeReplies(ctx);
    return ctx;
  }

  std::string LogText() const { return ReadFile(LogPath()); }
  // The texts of the log lines, without header lines and timestamps.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    const std::string text = LogText();
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
      std::string line = text.substr(start, end - start);
      if (line.starts_with(std::string(21, '.') + " - ")) continue;  // header
      // "hh:nn:ss.zzz dd/mm/yy - " is 24 characters.
      EXPECT_GE(line.size(), 24u) << line;
      EXPECT_EQ(line.substr(21, 3), " - ") << line;
      out.push_back(line.size() >= 24 ? line.substr(24) : line);
    }
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return out;
  }
  size_t Mark() const { return LogLines().size(); }
  std::vector<std::string> LinesSince(size_t AMark) const {
    auto lines = LogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(AMark, lines.size())),
                                    lines.end());
  }
  bool Logged(const std::string& ALine) const {
    for (const auto& l : LogLines())
      if (l == ALine) return true;
    return false;
  }

  ScopedTempDir FDir;
  TFaultFileSystem FFs;
  TDateTime FClock = At(2024, 3, 10, 3, 30, 15);
  TMoxalFServer FServer;  // last: destroyed before what its log and clock use
};

}  // namespace moxf::test
