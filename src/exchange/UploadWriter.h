// One upload's way to the disk, the same for both ways of writing it: the
// ".rcv" file is opened at the request; each block is written at once, or,
// with a disk pool, staged and written by the pool (whole by the job that
// stores the file, or in pieces once the upload outgrows one); at the end
// the file is stored under its name, or, cut short, kept with every block
// that reached it. The session hands it each frame's data and keeps the
// replies, the waiting and what it tells the transfer log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "exchange/UploadStore.h"
#include "log/MessLog.h"
#include "platform/FileSystem.h"
#include "protocol/ClientInfo.h"

namespace moxf {

class TDiskPool;

// What became of a block handed to the writer.
enum class TBlockStep {
  Acknowledged,  // taken; the file goes on
  // Taken, but the disk is behind the network: the connection waits
  // (WaitForDisk) before it reads on.
  AcknowledgedAfterWait,
  Complete,  // the short last block: the upload is to be stored (Finish)
  Refused,   // a wrong sequence byte, or a file that failed before: nothing taken
  Failed,    // the file failed now: the upload ends here, keeping what reached it (Cut)
};

class TUploadWriter {
 public:
  // Without a store nothing is named or kept (the protocol's own tests);
  // without a pool every write happens on the caller's thread. Pieces for
  // the pool are APieceBytes long; APeer begins log lines.
  TUploadWriter(TFileSystem* AFs, TMessLog* ALog, TUploadStore* AStore, TDiskPool* APool,
                size_t APieceBytes, std::string APeer);

  // Names the upload for the account AAccount and opens its ".rcv". A
  // file that cannot be made leaves the upload Failed (logged): its blocks
  // are refused.
  void Open(TUpload& AUpload, const std::string& AAccount, int32_t ABlockSize);
  // Takes the block ASeq of ACount bytes; a block shorter than ABlockSize ends the file.
  TBlockStep Take(TUpload& AUpload, uint8_t ASeq, const uint8_t* AData, int ACount,
                  int32_t ABlockSize);
  // For AcknowledgedAfterWait: returns once the pool has caught up enough;
  // blocks, so it runs as the connection's disk work.
  static std::function<void()> WaitForDisk(const TUpload& AUpload);
  // Whether ending the upload blocks on the disk (a file to flush, pieces
  // still being written), so it belongs on the pool where there is one.
  static bool EndBlocks(const TUpload& AUpload);
  // Once the last block was taken: writes what is staged after what the pool
  // wrote, then stores the file. Blocks: on the pool where there is one.
  TStoreResult Finish(TUpload& AUpload) const;
  // An upload that will not be stored: its ".rcv" is kept with what reached
  // it (TUploadStore::Keep). Blocks like Finish.
  void Cut(TUpload& AUpload) const;

 private:
  // Writes at once; on failure the upload's WriteError says why.
  bool WriteNow(TUpload& AUpload, const uint8_t* AData, int ACount);
  TBlockStep Stage(TUpload& AUpload, uint8_t ASeq, const uint8_t* AData, int ACount,
                   int32_t ABlockSize);
  // Hands the staged bytes to the pool; false when a write failed.
  bool SubmitStage(TUpload& AUpload);

  TFileSystem* FFs;
  TMessLog* FLog;
  TUploadStore* FStore;
  TDiskPool* FPool;
  size_t FPieceBytes;
  std::string FPeer;
};

}  // namespace moxf
