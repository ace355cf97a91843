// The one seam between the server and the operating system's file calls.
// Every method is safe to call from any thread; loops over EINTR and short
// writes live behind it. Tests swap in a TFileSystem that fails chosen calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace moxf {

struct TDirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
};

class TFileSystem {
 public:
  virtual ~TFileSystem() = default;

  // Existence tests follow the file system (case-sensitive here).
  virtual bool Exists(const std::string& APath);       // any kind of entry
  virtual bool FileExists(const std::string& APath);   // an entry that is not a directory
  virtual bool DirExists(const std::string& APath);
  virtual bool Stat(const std::string& APath, TDirEntry& AEntry);

  // Descriptors; -1 on failure with errno set.
  virtual int CreateNew(const std::string& APath);   // read/write, fails if it exists
  virtual int OpenRead(const std::string& APath);
  virtual int OpenAppend(const std::string& APath);  // existing file, write at end
  virtual bool WriteAll(int AFd, const void* AData, size_t ALen);
  // Reads up to ALen bytes, fewer only at end of file; -1 on failure.
  virtual long long Read(int AFd, void* ABuf, size_t ALen);
  virtual bool SyncFile(int AFd);  // data and size reach the disk
  virtual bool Close(int AFd);

  virtual bool RenameNoReplace(const std::string& AFrom, const std::string& ATo);  // EEXIST if taken
  virtual bool RenameReplace(const std::string& AFrom, const std::string& ATo);
  virtual bool DeleteFile(const std::string& APath);
  virtual bool MakeDir(const std::string& APath);
  virtual bool SyncDir(const std::string& ADir);
  virtual bool ListDir(const std::string& ADir, std::vector<TDirEntry>& AEntries);
  virtual bool ReadWholeFile(const std::string& APath, std::string& AContent);
  // Takes an exclusive advisory lock on an existing file or directory, shared
  // with other processes; returns a descriptor whose Close releases it, or -1.
  virtual int LockExclusive(const std::string& APath);
  // Mode bits of an existing entry, or -1.
  virtual int FileMode(const std::string& APath);
  virtual bool SetFileMode(int AFd, int AMode);
};

TFileSystem& DefaultFileSystem();

// The text of the last failure of this thread (strerror of errno).
std::string LastErrorText();

// APath made absolute against the current directory; unchanged when the
// current directory cannot be read.
std::string MakeAbsolutePath(const std::string& APath);

// Durable steps, written once and used by every caller:
// the directory part of a path ("/a/b/" for "/a/b/c"), "" when none.
std::string DirOf(const std::string& APath);
// Replaces a small file crash-safely: new file, write, flush, same mode as the
// old one, rename over it, flush the directory. False with errno on failure.
bool ReplaceFileDurably(TFileSystem& AFs, const std::string& APath, const std::string& AContent);

}  // namespace moxf
