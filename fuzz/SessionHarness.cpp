// The fuzz targets' session on an in-memory program directory; see SessionHarness.h.
#include "SessionHarness.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platform/Clock.h"

namespace moxf::fuzz {

namespace {

constexpr const char* kLogDir = "/fuzz/app/log/";

std::string BaseName(const std::string& APath) { return APath.substr(APath.rfind('/') + 1); }

// Bytes for a trace line: anything but printable ASCII as \xNN.
std::string Shown(const std::string& AText) {
  std::string out;
  for (char c : AText) {
    const auto b = static_cast<unsigned char>(c);
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += b >= 32 && b < 127 ? std::string(1, c) : std::string(hex);
  }
  return out;
}

bool StartsWith(const std::string& AText, const std::string& APrefix) {
  return AText.compare(0, APrefix.size(), APrefix) == 0;
}

bool EndsWith(const std::string& AText, const std::string& ASuffix) {
  return AText.size() >= ASuffix.size() &&
         AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

// The home directories and what lies in them; john's "command.upd" comes from the options.
void BuildTree(TMemFileSystem& AFs) {
  const std::string app = kAppDir, users = kUsersDir, home = kHome;
  AFs.AddFile(app + "FServer.ini",
              std::string("[Setup]\r\nPassword=") + kPassword + "\r\nFileSequence=254\r\n", 0600);
  AFs.AddFile(app + "TimeZone.ini",
              "[AccountTimeZones]\r\njohn=EST\r\nann=CRAP\r\n[TimeZones]\r\nEST=-5\r\n");
  AFs.AddDir(kLogDir);
  // Sizes around the block sizes 512, 1456 and 8192: short, exact, longer.
  const std::pair<const char*, size_t> files[] = {
      {"a.txt", 300},  {"b.bin", 1500},     {"empty.dat", 0},     {"k512.dat", 1024},
      {".hidden", 10}, {"d8192.dat", 8192}, {"sub/inner.txt", 20}};
  for (const auto& [name, size] : files)
    AFs.AddFile(home + name, TSessionHarness::Content(home + name, size));
  AFs.AddFile(users + "ann/x.txt", TSessionHarness::Content(users + "ann/x.txt", 700));
  AFs.AddDir(users + "bob/");
  AFs.AddFile(std::string(kRecvDir) + "FE_john_r.txt", "stored before");
  AFs.AddFile("/fuzz/outside/secret.txt", "not for delivery");
}

}  // namespace

void Fault(const std::string& AWhat) {
  std::fprintf(stderr, "session check failed: %s\n", AWhat.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

std::string TSessionHarness::Content(const std::string& APath, size_t ASize) {
  const size_t seed = std::hash<std::string>()(APath);
  std::string data(ASize, '\0');
  for (size_t i = 0; i < ASize; ++i)
    data[i] = static_cast<char>((seed >> (i % 7)) + i * 31 + (i >> 8));
  return data;
}

TSessionHarness::TSessionHarness(const TOptions& AOptions)
    : FTrace(std::getenv("MOXF_FUZZ_TRACE") != nullptr) {
  const std::string app = kAppDir, users = kUsersDir, recv = kRecvDir;
  if (AOptions.CommandTarget)
    FFs = std::make_unique<TMemFileSystem>(std::vector<std::string>{kHome, kLogDir},
                                           std::vector<std::string>{app, users, recv}, false);
  else
    FFs = std::make_unique<TMemFileSystem>(std::vector<std::string>{app, users, recv},
                                           std::vector<std::string>{}, true);
  BuildTree(*FFs);
  FFs->AddFile(std::string(kHome) + "command.upd", AOptions.CommandText);
  FFs->GuardDeletesUnder(users);
  for (const auto& path : FFs->Paths())
    if (StartsWith(path, recv)) FStored.insert(path);

  // The clock stands still: the log stays in one day's file.
  TDateParts parts;
  parts.Year = 2024;
  parts.Month = 3;
  parts.Day = 10;
  parts.Hour = 3;
  parts.Min = 30;
  parts.Sec = 15;
  const TDateTime now = EncodeDateTime(parts);
  FLog = std::make_unique<TMessLog>(app + "log/FServer.log", true, true, false, false, *FFs,
                                    [now] { return now; });
  FLog->SetMaxLines(AOptions.MaxLines);
  FLog->SetDebugEnabled(AOptions.Debug);
  FStore = std::make_unique<TUploadStore>(*FFs, *FLog, app + "FServer.ini", recv);
  FEnv.Fs = FFs.get();
  FEnv.Now = [now] { return now; };
  FEnv.Log = FLog.get();
  FEnv.Store = FStore.get();
  FEnv.AppDir = app;
  FEnv.UsersDir = users;
  // Deliveries take their outbox lock where the target may write.
  if (!AOptions.CommandTarget) FEnv.LockDir = app + "Locks/";
  FEnv.Live.Update([](TSessionTunables& ALive) { ALive.AccessPassword = kPassword; });
  FSession = std::make_unique<TSession>(FEnv, "192.0.2.7", FOut);
  FSession->Runner = FRunner;
  FSession->Start();
  Look();
}

TSessionHarness::~TSessionHarness() {
  // As the server ends a connection and then stops: disk work still under
  // way finishes first, then the session goes, the counter is written and
  // the log closes.
  RunDiskWork();
  FSession.reset();
  FStore->Flush();
  FStore.reset();
  FLog->Close();
  if (FTrace)
    for (const auto& path : FFs->Paths())
      if (StartsWith(path, kLogDir))
        std::fprintf(stderr, "%s:\n%s", path.c_str(), FFs->Find(path)->Data.c_str());
  CheckLog();
  if (FFs->OpenDescriptors() != 0)
    Fault(std::to_string(FFs->OpenDescriptors()) +
          " descriptor(s) left open after the connection ended");
}

void TSessionHarness::Feed(const std::string& ABytes, bool ALeavePending) {
  // Jobs asked for now wait for the next call with ALeavePending.
  FRunner->Hold = true;
  FSession->Receive(ABytes.data(), ABytes.size());
  Look();
  if (!ALeavePending) RunDiskWork();
  // The answer has gone, as the server sees it: the session may read ahead.
  FRunner->Hold = ALeavePending;
  FSession->ReadAhead();
  Look();
}

void TSessionHarness::RunDiskWork() {
  while (FRunner->Holding()) {
    FRunner->Done();
    Look();
  }
}

std::vector<TFrame> TSessionHarness::TakeFrames() {
  std::vector<TFrame> frames;
  frames.swap(FFrames);
  return frames;
}

void TSessionHarness::Look() {
  for (;;) {
    TFrame frame;
    TCutResult cut = CutFrame(FOut, frame);
    if (cut == TCutResult::BadLength) Fault("a frame with a bad length was sent");
    if (cut == TCutResult::Incomplete) break;
    if (FTrace)
      std::fprintf(stderr, "sent '%c' plus %zu byte(s)%s\n", frame.Cmd, frame.Payload.size(),
                   frame.Cmd == kDataBlock ? "" : (" - " + Shown(frame.Payload)).c_str());
    CheckFrame(frame);
    FFrames.push_back(std::move(frame));
  }
  if (!FOut.empty()) Fault("a frame was sent in part");
}

void TSessionHarness::CheckFrame(const TFrame& AFrame) {
  const std::string& p = AFrame.Payload;
  const std::string what = std::string("frame '") + LogSafe(std::string(1, AFrame.Cmd)) + "' ";
  switch (AFrame.Cmd) {
    case kLoginPrompt:
    case kTransferEnd:
      if (!p.empty()) Fault(what + "with a payload");
      break;
    case kTimeStamp:
      if (p.size() != 14 || p.find_first_not_of("0123456789") != std::string::npos)
        Fault(what + "is not 14 digits: " + LogSafe(p));
      break;
    case kUploadGo:
      FReceiving = false;  // an upload ends any delivery of the connection
      if (p.size() > kMaxFileText || p.find('\0') != std::string::npos)
        Fault(what + "names the file badly");
      break;
    case kBlockAck:
      if (p.size() != 1) Fault(what + "is not one sequence byte");
      break;
    case kUploadDone:
      if (p.size() != 4) Fault(what + "is not a 32-bit count");
      CheckStored(GetInt32(p, 0));
      break;
    case kReady:  // also kFileAnnounce, which carries a size and a name
      if (p.empty()) break;
      if (p.size() < 4 || p.size() - 4 > kMaxFileText || p.find('/', 4) != std::string::npos)
        Fault(what + "announces a file badly");
      FReceiving = true;
      FName = p.substr(4);
      FData.clear();
      FBlocks = 0;
      // What the announced file may be: any file of that name but the
      // log's, which changes as it is read.
      FCandidates.clear();
      for (const auto& path : FFs->Paths()) {
        const TMemFileSystem::TNode* node = FFs->Find(path);
        if (!node->IsDir && BaseName(path) == FName && !StartsWith(path, kLogDir))
          FCandidates.push_back(node->Data);
      }
      break;
    case kDataBlock: {
      if (!FReceiving) Fault(what + "with no file announced");
      if (p.empty() || p.size() > 8193u) Fault(what + "of a bad size");
      if (static_cast<uint8_t>(p[0]) != static_cast<uint8_t>(FBlocks & 0xFF))
        Fault(what + "out of sequence in '" + LogSafe(FName) + "'");
      ++FBlocks;
      FData += p.substr(1);
      bool fits = FCandidates.empty();
      for (const auto& c : FCandidates) fits = fits || StartsWith(c, FData);
      if (!fits) Fault(what + "carries bytes that are not those of '" + LogSafe(FName) + "'");
      break;
    }
    default:
      Fault(what + "is not one the server sends");
  }
}

bool TSessionHarness::DeliveredWhole() const {
  bool whole = FCandidates.empty();
  for (const auto& c : FCandidates) whole = whole || c == FData;
  return whole;
}

std::string TSessionHarness::LogText() {
  FLog->Flush("");
  std::string text;
  for (const auto& path : FFs->Paths())
    if (StartsWith(path, kLogDir)) text += FFs->Find(path)->Data;
  return text;
}

void TSessionHarness::CheckStored(int32_t ACount) {
  // Acknowledged means stored: a new file of that size, flushed, its name
  // flushed too. A stored name may end in ".rcv" as well (a client's file
  // named so), so a file still arriving is told apart only by its flushes.
  std::string unflushed;
  for (const auto& path : FFs->Paths()) {
    if (!StartsWith(path, kRecvDir) || FStored.count(path)) continue;
    const TMemFileSystem::TNode* node = FFs->Find(path);
    if (node->IsDir || static_cast<int32_t>(static_cast<uint32_t>(node->Data.size())) != ACount)
      continue;
    if (!node->Synced || !node->EntrySynced) {
      unflushed = path;
      continue;
    }
    FStored.insert(path);
    return;
  }
  if (!unflushed.empty()) Fault("UploadDone before '" + LogSafe(unflushed) + "' reached the disk");
  Fault("UploadDone for " + std::to_string(ACount) + " bytes, and no such file is stored");
}

void TSessionHarness::CheckLog() {
  // Every line is a whole line of its own: a header or a stamped line, with
  // no control byte a client could have used to forge or split one.
  for (const auto& path : FFs->Paths()) {
    if (!StartsWith(path, kLogDir)) continue;
    const std::string& text = FFs->Find(path)->Data;
    if (!text.empty() && !EndsWith(text, "\r\n"))
      Fault("the log '" + path + "' ends in a line part");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find("\r\n", at);
      const std::string line = text.substr(at, end - at);
      at = end + 2;
      const bool header = StartsWith(line, std::string(21, '.') + " - ");
      // "hh:nn:ss.zzz dd/mm/yy - "
      const bool stamped = line.size() >= 24 && line[2] == ':' && line[5] == ':' &&
                           line[8] == '.' && line[12] == ' ' && line.compare(21, 3, " - ") == 0;
      if (!header && !stamped) Fault("a log line without its stamp: " + LogSafe(line));
      for (char c : line)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
          Fault("a control byte in the log line: " + LogSafe(line));
    }
  }
}

}  // namespace moxf::fuzz
