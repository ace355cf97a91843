// The in-memory file system of the fuzz targets; see MemFileSystem.h.
#include "MemFileSystem.h"
#include "platform/FsErrno.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace moxf::fuzz {

namespace {

// A path of 4095 characters is the longest Walk accepts; 4096 or more is refused with
// ENAMETOOLONG, since the NUL needs a place too.
constexpr size_t kPathMax = 4096;  // PATH_MAX, NUL included
constexpr size_t kNameMax = 255;
// Descriptors far above any the kernel hands out (fs.nr_open tops out at
// 2^20), so one that leaks into a real system call fails with EBADF.
constexpr int kFirstFd = 1 << 28;

// "/a/b" gives "/a" and "/a" gives "/". The root is its own parent, so a lookup of the parent of
// "/" finds a directory instead of an empty key.
std::string ParentKey(const std::string& AKey) {
  size_t slash = AKey.rfind('/');
  return slash == 0 ? std::string("/") : AKey.substr(0, slash);
}

// The root gives an empty name. A key without a slash comes back whole, because npos + 1 wraps to
// 0.
std::string BaseName(const std::string& AKey) { return AKey.substr(AKey.rfind('/') + 1); }

// Strictly below: a directory is not under itself. The test for '/' after the prefix keeps "/ab"
// from counting as under "/a"; the root needs its own case because its key already ends with the
// slash.
bool IsUnder(const std::string& AKey, const std::string& ADir) {
  return AKey.size() > ADir.size() && AKey.compare(0, ADir.size(), ADir) == 0 &&
         (ADir == "/" || AKey[ADir.size()] == '/');
}

}  // namespace

TMemFileSystem::TMemFileSystem(std::vector<std::string> AWritable,
                               std::vector<std::string> AReadable, bool AOutsideReadsTrap)
    : FWritable(std::move(AWritable)),
      FReadable(std::move(AReadable)),
      FOutsideReadsTrap(AOutsideReadsTrap),
      FNextFd(kFirstFd) {
  // The root goes into the map directly, because Place and the parent lookups rely on a parent
  // being there already.
  auto root = std::make_shared<TNode>();
  root->IsDir = true;
  root->Mode = 0755;
  FNodes["/"] = root;
}

TMemFileSystem::~TMemFileSystem() = default;

// The message goes out before the trap, which ends the process at once and runs no exit handlers.
// Callers rely on this not returning, so CheckWrite has no result to test.
void TMemFileSystem::Fail(const char* AWhat, const std::string& ADetail) {
  std::fprintf(stderr, "in-memory file system: %s: %s\n", AWhat, ADetail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// ---- building and looking

void TMemFileSystem::AddDir(const std::string& APath) {
  // Each turn cuts the key at the next slash: "/a/b" gives "/a", then "/a/b" when find returns
  // npos. Parents are thus placed before their children, as Place requires. Levels that exist are
  // left as they are.
  TWalk w = Walk(APath);
  std::string key;
  size_t at = 0;
  while (at != std::string::npos && at < w.Key.size()) {
    at = w.Key.find('/', at + 1);
    key = w.Key.substr(0, at);
    if (FNodes.count(key)) continue;
    auto node = std::make_shared<TNode>();
    node->IsDir = true;
    node->Mode = 0755;
    node->Inode = FNextInode++;
    Place(key, node);
  }
}

// Puts a new node in the map, so a file already at this path is replaced, while descriptors opened
// on the old one keep its data. The node starts as Synced, but Place clears EntrySynced.
void TMemFileSystem::AddFile(const std::string& APath, const std::string& AData, int AMode) {
  TWalk w = Walk(APath);
  AddDir(ParentKey(w.Key));
  auto node = std::make_shared<TNode>();
  node->Data = AData;
  node->Mode = AMode;
  node->Inode = FNextInode++;
  Place(w.Key, node);
}

// Looks the text up as it is, without Walk, so "/a/" or "/a/../b" finds nothing. The pointer stays
// owned by the tree and may dangle once the node is deleted or replaced.
const TMemFileSystem::TNode* TMemFileSystem::Find(const std::string& APath) const {
  auto it = FNodes.find(APath);
  return it == FNodes.end() ? nullptr : it->second.get();
}

std::vector<std::string> TMemFileSystem::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [key, node] : FNodes) paths.push_back(key);
  return paths;
}

// ---- paths

TMemFileSystem::TWalk TMemFileSystem::Walk(const std::string& APath) const {
  // Failures are recorded in the result, not raised here: the callers first check confinement on
  // Key and only then let Lookup or Parent turn Refused or Err into errno.
  TWalk w;
  const std::string path = APath.substr(0, APath.find('\0'));  // the kernel sees a C string
  if (path.empty() || path.size() >= kPathMax) {
    w.Refused = path.empty() ? ENOENT : ENAMETOOLONG;
    w.Key = path.substr(0, 200);
    return w;
  }
  if (path[0] != '/') {
    w.Relative = true;
    w.Key = path;
    return w;
  }
  // Splitting first lets the second loop know which level is the last. Empty pieces are dropped,
  // so "/a//b/" gives the levels "a" and "b", and the trailing slash survives only in DirOnly.
  std::vector<std::string> parts, levels;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) levels.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  w.DirOnly = path.back() == '/';
  auto key = [&] {
    std::string k;
    for (const auto& p : parts) k += "/" + p;
    return k.empty() ? std::string("/") : k;
  };
  // For "/a/x/../b" the keys "/a" and "/a/x" are both looked up before ".." removes "x", so a
  // missing "x" fails the walk even though the final key is "/a/b". Err keeps the first failure,
  // and the walk goes on so that Key is complete for the confinement checks.
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string& level = levels[i];
    const bool last = i + 1 == levels.size();
    if (level.size() > kNameMax && !w.Err) w.Err = ENAMETOOLONG;
    if (level == "." || level == "..") {
      // At the root ".." stays at the root, so "/../a" names "/a".
      if (level == ".." && !parts.empty()) parts.pop_back();
      if (last) w.DirOnly = true;
      continue;
    }
    // The last level is not looked up: it may be the very name a caller is about to create. Only
    // its length is checked.
    parts.push_back(level);
    if (!last && !w.Err) {
      // Every level the walk passes through must be a directory.
      auto it = FNodes.find(key());
      if (it == FNodes.end())
        w.Err = ENOENT;
      else if (!it->second->IsDir)
        w.Err = ENOTDIR;
    }
  }
  w.Key = key();
  if (w.Key == "/") w.DirOnly = true;
  return w;
}

bool TMemFileSystem::Under(const TWalk& AWalk, const std::vector<std::string>& ADirs) {
  if (AWalk.Relative) return false;
  // The slash added to the key lets a directory match its own entry: "/r" becomes "/r/" and
  // matches "/r/", while "/rx/" does not.
  const std::string key = AWalk.Key == "/" ? AWalk.Key : AWalk.Key + "/";
  for (const auto& dir : ADirs)
    if (key.compare(0, dir.size(), dir) == 0) return true;
  return false;
}

// Relative paths are under no directory, so they trap here as well. Call this before Lookup or
// Parent: a forbidden change has to stop the run even when the target is missing and the call
// would have failed anyway.
void TMemFileSystem::CheckWrite(const char* AWhat, const TWalk& AWalk) const {
  if (AWalk.Refused) return;  // nothing is touched
  if (!Under(AWalk, FWritable)) Fail(AWhat, "outside the program's directories: " + AWalk.Key);
}

bool TMemFileSystem::CheckRead(const char* AWhat, const TWalk& AWalk) const {
  // A refused path passes, so that Lookup can report its own errno, ENOENT or ENAMETOOLONG, in
  // place of a trap.
  if (AWalk.Refused || Under(AWalk, FWritable) || Under(AWalk, FReadable)) return true;
  if (FOutsideReadsTrap) Fail(AWhat, "outside the program's directories: " + AWalk.Key);
  errno = ENOENT;
  return false;
}

// Refused comes before Err, and both before the map, since the key of a failed walk may still name
// an existing node. With DirOnly set, "/a/f/" fails with ENOTDIR when "/a/f" is a file.
TMemFileSystem::PNode TMemFileSystem::Lookup(const TWalk& AWalk) const {
  if (AWalk.Refused || AWalk.Err) {
    errno = AWalk.Refused ? AWalk.Refused : AWalk.Err;
    return nullptr;
  }
  auto it = FNodes.find(AWalk.Key);
  if (it == FNodes.end()) {
    errno = ENOENT;
    return nullptr;
  }
  if (AWalk.DirOnly && !it->second->IsDir) {
    errno = ENOTDIR;
    return nullptr;
  }
  return it->second;
}

// Says nothing about the last level itself: callers that create a name test FNodes for it
// afterwards.
TMemFileSystem::PNode TMemFileSystem::Parent(const TWalk& AWalk) const {
  if (AWalk.Refused || AWalk.Err) {
    errno = AWalk.Refused ? AWalk.Refused : AWalk.Err;
    return nullptr;
  }
  auto it = FNodes.find(ParentKey(AWalk.Key));
  if (it == FNodes.end()) {
    errno = ENOENT;
    return nullptr;
  }
  if (!it->second->IsDir) {
    errno = ENOTDIR;
    return nullptr;
  }
  return it->second;
}

// The clock moves by 1000 for each change, so two changes do not share a stamp and any change
// shows in ChangeNs, without depending on real time.
void TMemFileSystem::Touch(TNode& ANode) {
  FClock += 1000;
  ANode.ChangeNs = FClock;
}

// The new Version makes the Covered count of every open description stale, so a reader has to
// start again from offset 0 before ReadWhole can be set once more.
void TMemFileSystem::Wrote(TNode& ANode) {
  Touch(ANode);
  ANode.Synced = false;
  ANode.ReadWhole = false;
  ++ANode.Version;
}

// The parent must already be in the map, as operator[] would otherwise insert a null pointer that
// Touch dereferences. Both the node and its parent get a new stamp, and the name counts as
// unflushed until SyncDir runs on the parent.
void TMemFileSystem::Place(const std::string& AKey, PNode ANode) {
  ANode->EntrySynced = false;
  Touch(*ANode);
  FNodes[AKey] = std::move(ANode);
  if (AKey != "/") Touch(*FNodes[ParentKey(AKey)]);
}

// ---- descriptors

TMemFileSystem::POpen TMemFileSystem::OpenOf(const char* AWhat, int AFd) const {
  auto it = FOpen.find(AFd);
  if (it != FOpen.end()) return it->second;
  // -1 reaches no file (EBADF); any other number may be someone else's now.
  if (AFd < 0) {
    errno = EBADF;
    return nullptr;
  }
  Fail(AWhat, "descriptor " + std::to_string(AFd) + " is not open");
}

int TMemFileSystem::AddOpen(POpen AOpen) {
  // Numbers are not reused after Close, so a stale descriptor is caught by OpenOf instead of
  // silently reaching a file opened later.
  int fd = FNextFd++;
  FOpen[fd] = std::move(AOpen);
  return fd;
}

void TMemFileSystem::Covered(TOpen& AOpen, int64_t AOffset, int64_t AGot, int64_t AAsked) {
  TNode& node = *AOpen.Node;
  // Bytes read from an older version prove nothing about the current data, so counting restarts.
  if (AOpen.CoveredVersion != node.Version) {
    AOpen.CoveredVersion = node.Version;
    AOpen.Covered = 0;
  }
  // A read that starts beyond Covered leaves a gap and adds nothing. With 10 bytes read 4 at a
  // time, Covered goes 4, 8, 10, and the third read gets 2 of 4, which sets ReadWhole. One read of
  // exactly 10 is not short, so it takes a further read returning 0.
  if (AOffset <= AOpen.Covered) AOpen.Covered = std::max(AOpen.Covered, AOffset + AGot);
  // A short read is the end of the file, as the server tells it.
  if (AGot < AAsked && AOpen.Covered >= static_cast<int64_t>(node.Data.size()))
    node.ReadWhole = true;
}

// ---- TFileSystem

bool TMemFileSystem::Exists(const std::string& APath) {
  TWalk w = Walk(APath);
  return CheckRead("exists", w) && Lookup(w) != nullptr;
}

bool TMemFileSystem::FileExists(const std::string& APath) {
  TWalk w = Walk(APath);
  if (!CheckRead("file exists", w)) return false;
  PNode node = Lookup(w);
  return node && !node->IsDir;
}

bool TMemFileSystem::DirExists(const std::string& APath) {
  TWalk w = Walk(APath);
  if (!CheckRead("directory exists", w)) return false;
  PNode node = Lookup(w);
  return node && node->IsDir;
}

TFsStatus TMemFileSystem::Stat(const std::string& APath, TDirEntry& AEntry) {
  TWalk w = Walk(APath);
  if (!CheckRead("stat", w)) return FsResult(false);
  PNode node = Lookup(w);
  if (!node) return FsResult(false);
  Describe(w, *node, AEntry);
  return FsResult(true);
}

// Size 4096 stands for any directory, and all nodes report the same device. Touch keeps a single
// stamp, so modification and change times are equal and a mode change moves both.
void TMemFileSystem::Describe(const TWalk& AWalk, const TNode& ANode, TDirEntry& AEntry) const {
  AEntry.Name = BaseName(AWalk.Key);
  AEntry.IsDir = ANode.IsDir;
  AEntry.IsRegular = !ANode.IsDir;
  AEntry.Size = ANode.IsDir ? 4096 : static_cast<int64_t>(ANode.Data.size());
  AEntry.Device = 1;
  AEntry.Inode = ANode.Inode;
  AEntry.ChangeNs = ANode.ChangeNs;
  AEntry.ModifiedNs = ANode.ChangeNs;
}

TFd TMemFileSystem::OpenRegular(const std::string& APath, TDirEntry& AEntry, bool) {
  TWalk w = Walk(APath);
  if (!CheckRead("open", w)) return FdResult(-1);
  PNode node = Lookup(w);
  if (!node) return FdResult(-1);
  // The entry is filled before the type test, so a caller that gets kNotRegular can still see what
  // it found. No descriptor is handed out in that case.
  Describe(w, *node, AEntry);
  if (node->IsDir) return FdResult(kNotRegular);
  auto open = std::make_shared<TOpen>();
  open->Node = node;
  open->CanRead = true;
  return FdResult(AddOpen(open));
}

// Nothing but the server itself writes here.
TWriters TMemFileSystem::Writers(int AFd, bool) {
  return OpenOf("look for writers", AFd) ? TWriters::None : TWriters::Unknown;
}

// Far after every stamp the tree gives: nothing looks freshly written.
TFd TMemFileSystem::OpenDir(const std::string&) {
  errno = ENOSYS;
  return FdResult(-1);
}

// One hour ahead of the last change, which is 3.6e12 ns. The LL suffix matters: the product does
// not fit in a 32-bit int.
int64_t TMemFileSystem::FileClockNs() { return FClock + 3600 * 1000000000LL; }

// Content is cleared first, so a failure leaves it empty. A file of exactly AMax bytes still fits.
// The position does not move, and Covered is not called, so this read does not count towards
// ReadWhole.
TFsStatus TMemFileSystem::ReadWholeFd(int AFd, size_t AMax, std::string& AContent) {
  AContent.clear();
  POpen open = OpenOf("read whole", AFd);
  if (!open) return FsResult(false);
  if (!open->CanRead) {
    errno = EBADF;
    return FsResult(false);
  }
  if (open->Node->Data.size() > AMax) {
    errno = EFBIG;
    return FsResult(false);
  }
  AContent = open->Node->Data;
  return FsResult(true);
}

TFd TMemFileSystem::CreateNew(const std::string& APath, int AMode) {
  TWalk w = Walk(APath);
  CheckWrite("create", w);
  // The order of the tests decides the errno: a bad parent first, then EEXIST for a name in use,
  // and EISDIR only for a free name written with a trailing slash.
  if (!Parent(w)) return FdResult(-1);
  if (FNodes.count(w.Key)) {
    errno = EEXIST;
    return FdResult(-1);
  }
  if (w.DirOnly) {
    errno = EISDIR;
    return FdResult(-1);
  }
  auto node = std::make_shared<TNode>();
  // 0666 becomes 0644 and 0777 becomes 0755; bits above 0777 are dropped.
  node->Mode = AMode & 0777 & ~022;  // less the usual umask
  node->Inode = FNextInode++;
  node->Synced = false;
  Place(w.Key, node);
  auto open = std::make_shared<TOpen>();
  open->Node = node;
  open->CanRead = open->CanWrite = true;
  return FdResult(AddOpen(open));
}

TFd TMemFileSystem::OpenRead(const std::string& APath) {
  TWalk w = Walk(APath);
  if (!CheckRead("open", w)) return FdResult(-1);
  PNode node = Lookup(w);
  if (!node) return FdResult(-1);
  if (node->IsDir) {
    errno = EISDIR;
    return FdResult(-1);
  }
  auto open = std::make_shared<TOpen>();
  open->Node = node;
  open->CanRead = true;
  return FdResult(AddOpen(open));
}

// Does not create the file: a missing one fails with ENOENT. The descriptor is write-only, so Read
// on it gives EBADF.
TFd TMemFileSystem::OpenAppend(const std::string& APath) {
  TWalk w = Walk(APath);
  CheckWrite("open for writing", w);
  PNode node = Lookup(w);
  if (!node) return FdResult(-1);
  if (node->IsDir) {
    errno = EISDIR;
    return FdResult(-1);
  }
  auto open = std::make_shared<TOpen>();
  open->Node = node;
  open->CanWrite = open->Append = true;
  return FdResult(AddOpen(open));
}

TFsStatus TMemFileSystem::WriteAll(int AFd, const void* AData, size_t ALen) {
  POpen open = OpenOf("write", AFd);
  if (!open) return FsResult(false);
  if (!open->CanWrite) {
    errno = EBADF;
    return FsResult(false);
  }
  std::string& data = open->Node->Data;
  // Append ignores Pos and takes the current end, even if another descriptor has made the file
  // longer meanwhile. Without it, writing 8 bytes at position 6 of a 10-byte file grows it to 14,
  // while 3 bytes at position 2 overwrite in place and keep the tail.
  const size_t at = open->Append ? data.size() : static_cast<size_t>(open->Pos);
  if (data.size() < at + ALen) data.resize(at + ALen);
  // The guard keeps a null AData with zero length away from memcpy.
  if (ALen > 0) std::memcpy(data.data() + at, AData, ALen);
  open->Pos = static_cast<int64_t>(at + ALen);
  Wrote(*open->Node);
  return FsResult(true);
}

TFsCount TMemFileSystem::Read(int AFd, void* ABuf, size_t ALen) {
  POpen open = OpenOf("read", AFd);
  if (!open) return CountResult(-1);
  if (!open->CanRead) {
    errno = EBADF;
    return CountResult(-1);
  }
  const std::string& data = open->Node->Data;
  const auto at = static_cast<size_t>(open->Pos);
  // Testing for the end first keeps the unsigned subtraction from wrapping. With 10 bytes and
  // position 8, a request for 4 gives 2, and the next one gives 0.
  const size_t n = at >= data.size() ? 0 : std::min(ALen, data.size() - at);
  if (n > 0) std::memcpy(ABuf, data.data() + at, n);
  Covered(*open, open->Pos, static_cast<int64_t>(n), static_cast<int64_t>(ALen));
  open->Pos += static_cast<int64_t>(n);
  return CountResult(static_cast<long long>(n));
}

// Works from AOffset and leaves Pos alone. With 10 bytes, offset 4 and two slices of 4, it fills 4
// and then 2 and returns 6 of 8 asked.
TFsCount TMemFileSystem::ReadAt(int AFd, int64_t AOffset, const TSlice* ASlices, int ACount) {
  POpen open = OpenOf("read at", AFd);
  if (!open) return CountResult(-1);
  if (!open->CanRead) {
    errno = EBADF;
    return CountResult(-1);
  }
  if (AOffset < 0 || ACount < 0) {
    errno = EINVAL;
    return CountResult(-1);
  }
  ACount = std::min(ACount, 64);  // as many slices as one call of the real one takes
  const std::string& data = open->Node->Data;
  auto at = static_cast<size_t>(AOffset);
  int64_t asked = 0, got = 0;
  for (int i = 0; i < ACount; ++i) {
    // Slices past the end still add to asked, so the total comes out short and Covered can
    // recognise the end of the file.
    asked += static_cast<int64_t>(ASlices[i].Len);
    const size_t n = at >= data.size() ? 0 : std::min(ASlices[i].Len, data.size() - at);
    if (n > 0) std::memcpy(ASlices[i].Data, data.data() + at, n);
    at += n;
    got += static_cast<int64_t>(n);
  }
  Covered(*open, AOffset, got, asked);
  return CountResult(got);
}

TFsStatus TMemFileSystem::SyncFile(int AFd) {
  POpen open = OpenOf("flush", AFd);
  if (!open) return FsResult(false);
  // Covers the data only. Whether the name would survive is tracked by EntrySynced, which SyncDir
  // sets.
  open->Node->Synced = true;
  return FsResult(true);
}

// Only hints about timing on a real disk: nothing changes here and Synced stays as it is, but a
// descriptor that is not open still traps.
void TMemFileSystem::StartWriteBack(int AFd, int64_t, int64_t) { OpenOf("write back", AFd); }

void TMemFileSystem::FlushRange(int AFd, int64_t, int64_t) { OpenOf("flush range", AFd); }

TFd TMemFileSystem::Duplicate(int AFd) {
  // Rights and read coverage are shared along with the position, so reads through either number
  // add up for ReadWhole. Closing one leaves the other usable.
  POpen open = OpenOf("duplicate", AFd);
  if (!open) return FdResult(-1);
  return FdResult(AddOpen(open));  // the copy shares the position, as dup() does
}

TFsStatus TMemFileSystem::Close(int AFd) {
  if (AFd < 0) {
    errno = EBADF;
    return FsResult(false);
  }
  // Called for its trap: closing the same number twice stops the run here. Erasing then drops one
  // reference, and a deleted file's node lives on until its last descriptor is closed.
  OpenOf("close", AFd);
  FOpen.erase(AFd);
  return FsResult(true);
}

TFsStatus TMemFileSystem::RenameNoReplace(const std::string& AFrom, const std::string& ATo) {
  TWalk from = Walk(AFrom), to = Walk(ATo);
  CheckWrite("rename from", from);
  CheckWrite("rename to", to);
  PNode node = Lookup(from);
  if (!node || !Parent(to)) return FsResult(false);
  if (to.Err) {
    errno = to.Err;
    return FsResult(false);
  }
  // Renaming a path to itself also ends here with EEXIST, whereas RenameReplace accepts it. No
  // other thread can take the name between this test and the rename.
  if (FNodes.count(to.Key)) {
    errno = EEXIST;
    return FsResult(false);
  }
  return FsResult(RenameReplace(AFrom, ATo));
}

TFsStatus TMemFileSystem::RenameReplace(const std::string& AFrom, const std::string& ATo) {
  TWalk from = Walk(AFrom), to = Walk(ATo);
  CheckWrite("rename from", from);
  CheckWrite("rename to", to);
  PNode node = Lookup(from);
  if (!node || !Parent(to)) return FsResult(false);
  if (to.Err) {
    errno = to.Err;
    return FsResult(false);
  }
  if (from.Key == "/" || to.Key == "/") {
    errno = EBUSY;
    return FsResult(false);
  }
  // Has to come before the target is looked up: the target would be the source itself and would be
  // erased. No stamp changes.
  if (from.Key == to.Key) return FsResult(true);
  if (IsUnder(to.Key, from.Key)) {
    errno = EINVAL;  // a directory into itself
    return FsResult(false);
  }
  // A file cannot take a name written as a directory, such as "/a/new/", even when that name is
  // free.
  if (!node->IsDir && to.DirOnly) {
    errno = ENOTDIR;
    return FsResult(false);
  }
  auto target = FNodes.find(to.Key);
  if (target != FNodes.end()) {
    const PNode old = target->second;
    // A file and a directory cannot replace each other; the errno tells which of the two the
    // target was.
    if (old->IsDir && !node->IsDir) {
      errno = EISDIR;
      return FsResult(false);
    }
    if (!old->IsDir && node->IsDir) {
      errno = ENOTDIR;
      return FsResult(false);
    }
    if (old->IsDir) {
      auto next = std::next(target);
      if (next != FNodes.end() && IsUnder(next->first, to.Key)) {
        errno = ENOTEMPTY;
        return FsResult(false);
      }
    }
    // The replaced node loses this name only; descriptors opened on it still hold it and go on
    // reading the old data.
    FNodes.erase(target);
  }
  // The entry and, for a directory, everything under it move.
  std::vector<std::pair<std::string, PNode>> moved;
  for (auto it = FNodes.lower_bound(from.Key); it != FNodes.end();) {
    if (it->first != from.Key && !IsUnder(it->first, from.Key)) break;
    moved.emplace_back(to.Key + it->first.substr(from.Key.size()), it->second);
    it = FNodes.erase(it);
  }
  // The old parent is stamped here and the new one by Place. Place also clears EntrySynced on the
  // moved node, so the new name counts as unflushed even if the old one had been flushed.
  Touch(*FNodes[ParentKey(from.Key)]);
  for (auto& [key, moving] : moved) FNodes[key] = moving;
  Place(to.Key, node);
  return FsResult(true);
}

TFsStatus TMemFileSystem::DeleteFile(const std::string& APath) {
  TWalk w = Walk(APath);
  CheckWrite("delete", w);
  PNode node = Lookup(w);
  if (!node) return FsResult(false);
  if (node->IsDir) {
    errno = EISDIR;
    return FsResult(false);
  }
  // The command file and the copy it is rewritten through are not deliveries.
  const std::string name = BaseName(w.Key);
  if (!FDeliveredOnly.empty() && IsUnder(w.Key, FDeliveredOnly) &&
      strncasecmp(name.c_str(), "command.upd", 11) != 0 && !node->ReadWhole)
    Fail("delete", "a file that was not read whole since its last change: " + w.Key);
  FNodes.erase(w.Key);
  Touch(*FNodes[ParentKey(w.Key)]);
  return FsResult(true);
}

// Fails with ENOENT whatever the cause, even when the path names a file. Outside the readable
// directories, DirExists may trap first.
TFsStatus TMemFileSystem::CanCreateIn(const std::string& ADir) {
  if (DirExists(ADir)) return FsResult(true);
  errno = ENOENT;
  return FsResult(false);
}

// Unlike AddDir it makes one level only: a missing parent gives ENOENT. An existing name gives
// EEXIST, whether it is a file or a directory.
TFsStatus TMemFileSystem::MakeDir(const std::string& APath) {
  TWalk w = Walk(APath);
  CheckWrite("make directory", w);
  if (!Parent(w)) return FsResult(false);
  if (FNodes.count(w.Key)) {
    errno = EEXIST;
    return FsResult(false);
  }
  auto node = std::make_shared<TNode>();
  node->IsDir = true;
  node->Mode = 0755;
  node->Inode = FNextInode++;
  Place(w.Key, node);
  return FsResult(true);
}

TFsStatus TMemFileSystem::SyncDir(const std::string& ADir) {
  // An empty name stands for the current directory, which is a relative path, so CheckWrite stops
  // the run.
  TWalk w = Walk(ADir.empty() ? std::string(".") : ADir);
  CheckWrite("flush directory", w);
  PNode node = Lookup(w);
  if (!node) return FsResult(false);
  if (!node->IsDir) {
    errno = ENOTDIR;
    return FsResult(false);
  }
  for (auto it = FNodes.upper_bound(w.Key); it != FNodes.end() && IsUnder(it->first, w.Key); ++it)
    if (ParentKey(it->first) == w.Key) it->second->EntrySynced = true;
  return FsResult(true);
}

TFsStatus TMemFileSystem::ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries) {
  // Cleared before any test, so entries from an earlier call do not outlive a failure.
  AEntries.clear();
  TWalk w = Walk(ADir);
  if (!CheckRead("list", w)) return FsResult(false);
  PNode node = Lookup(w);
  if (!node) return FsResult(false);
  if (!node->IsDir) {
    errno = ENOTDIR;
    return FsResult(false);
  }
  // As readdir gives them: "." and ".." too, kinds known, sizes not.
  auto entry = [](const std::string& AName, bool AIsDir) {
    TDirEntry e;
    e.Name = AName;
    e.IsDir = AIsDir;
    e.IsRegular = !AIsDir;
    e.Size = -1;
    return e;
  };
  AEntries.push_back(entry(".", true));
  AEntries.push_back(entry("..", true));
  for (auto it = FNodes.upper_bound(w.Key); it != FNodes.end() && IsUnder(it->first, w.Key); ++it)
    if (ParentKey(it->first) == w.Key)
      AEntries.push_back(entry(BaseName(it->first), it->second->IsDir));
  return FsResult(true);
}

TFd TMemFileSystem::LockExclusive(const std::string& APath) {
  TWalk w = Walk(APath);
  CheckWrite("lock", w);
  PNode node = Lookup(w);
  if (!node) return FdResult(-1);
  // The description has neither read nor write rights, so the descriptor serves to hold the lock
  // and be closed. No lock state is kept: a second call on the same path succeeds too.
  auto open = std::make_shared<TOpen>();
  open->Node = node;
  return FdResult(AddOpen(open));
}

TFsStatus TMemFileSystem::LockRecord(int AFd, bool) { return FsResult(OpenOf("lock", AFd) != nullptr); }

TFsStatus TMemFileSystem::StatFd(int AFd, TDirEntry& AEntry) {
  POpen open = OpenOf("stat", AFd);
  if (!open) return FsResult(false);
  // A descriptor has no path here, so the empty walk leaves the entry's Name empty; the other
  // fields come from the node.
  Describe(TWalk{}, *open->Node, AEntry);
  return FsResult(true);
}

TFsStatus TMemFileSystem::RenameExclusive(const std::string& AFrom, const std::string& ATo) {
  return FsResult(RenameNoReplace(AFrom, ATo));
}

TFsStatus TMemFileSystem::HardLink(const std::string& AFrom, const std::string& ATo) {
  TWalk from = Walk(AFrom), to = Walk(ATo);
  CheckWrite("link from", from);
  CheckWrite("link to", to);
  PNode node = Lookup(from);
  if (!node || !Parent(to)) return FsResult(false);
  if (to.Err) {
    errno = to.Err;
    return FsResult(false);
  }
  // Hard links to directories are refused, which keeps each directory at a single key.
  if (node->IsDir) {
    errno = EPERM;
    return FsResult(false);
  }
  if (FNodes.count(to.Key)) {
    errno = EEXIST;
    return FsResult(false);
  }
  // Both keys now hold the same node, so data, mode, inode and flags are common to the two names.
  // Deleting one name leaves the file reachable through the other.
  Place(to.Key, node);
  return FsResult(true);
}

// A return of -1 comes with errno set by CheckRead or Lookup.
int TMemFileSystem::FileMode(const std::string& APath) {
  TWalk w = Walk(APath);
  if (!CheckRead("mode", w)) return -1;
  PNode node = Lookup(w);
  return node ? (node->Mode & 07777) : -1;
}

TFsStatus TMemFileSystem::SetFileMode(int AFd, int AMode) {
  POpen open = OpenOf("set mode", AFd);
  if (!open) return FsResult(false);
  // No umask applies here, unlike in CreateNew, and the bits above 0777 are kept.
  open->Node->Mode = AMode & 07777;
  // Touch and not Wrote: the data is the same, so Synced, ReadWhole and Version stand, and a file
  // already read whole can still be deleted.
  Touch(*open->Node);
  return FsResult(true);
}

}  // namespace moxf::fuzz
