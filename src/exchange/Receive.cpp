// Receiving files: the session's side of an upload. Its file is the upload
// writer's (see exchange/UploadWriter.h); here the frames are answered, the
// stored file is confirmed only once the store has it on disk, and the
// transfer log, the metrics and the hook hear of each end. Runs on the
// connection's own loop; the ".rcv" is made in a job, and stored in one.
#include <memory>

#include "exchange/UploadHook.h"
#include "exchange/UploadStore.h"
#include "exchange/UploadWriter.h"
#include "platform/DiskPool.h"
#include "platform/LoopThread.h"
#include "protocol/Frames.h"
#include "protocol/Session.h"

namespace moxf {

TEffect TSession::HandleUploadRequest(const TRequest& AFrame) {
  const int ALen = AFrame.Len;
  std::string payload(reinterpret_cast<const char*>(AFrame.Payload), static_cast<size_t>(ALen));
  // A request of fewer than 4 bytes has no whole size field: the bytes present
  // count, and the name is empty.
  int32_t size = GetInt32(payload, 0);
  // A delivery or an upload of this connection still under way ends here.
  EndTransfer("ended by a new request");
  TUpload& upload = Client.Phase.emplace<TUpload>();
  upload.Started = std::chrono::steady_clock::now();
  upload.FileName = ALen > 4 ? CutText(payload.substr(4), kMaxFileText) : "";
  if (FEnv.Log->DebugEnabled())
    FEnv.Log->DebugAdd(FPeer +
                       Format("Request '%s' - size %d", LogSafe(upload.FileName).c_str(), size));
  // The answer names the client's file, whatever becomes of its ".rcv": it
  // goes at once, and the file is made in a job that the blocks wait for
  // (one that cannot be made refuses them).
  TEffect e = Await([writer = UploadWriter(), upload = &upload, account = Client.UserName,
                     blockSize = Client.BlockSize]() mutable { writer.Open(*upload, account, blockSize); },
                    [] { return TEffect(); });
  e.Reply = std::string(1, kUploadGo) + upload.FileName;
  return e;
}

TEffect TSession::HandleUploadBlock(const TRequest& AFrame) {
  if (AFrame.Len < 1) return {};  // no sequence byte: dropped without reply
  TUpload* upload = Client.Upload();
  if (!upload) return std::string(1, kTransferEnd);  // no upload under way
  const std::string ack(1, kBlockAck);
  const uint8_t* payload = AFrame.Payload;
  TBlockStep step;
  {
    // With a disk pool the block is only staged here. Without one the
    // owner chose to have storage run where it is asked for: the block is
    // written in place, as every job is then.
    TLoopThreadMark inPlace(upload->Staged && OnLoopThread());
    step = UploadWriter().Take(*upload, payload[0], payload + 1, AFrame.Len - 1, Client.BlockSize);
  }
  switch (step) {
    case TBlockStep::Acknowledged:
      return ack + static_cast<char>(upload->BlockNo & 0xFF);
    case TBlockStep::AcknowledgedAfterWait: {
      // The acknowledgement goes at once; the next block waits for the disk.
      TEffect e = Await(TUploadWriter::WaitForDisk(*upload), [] { return TEffect(); });
      e.Reply = ack + static_cast<char>(upload->BlockNo & 0xFF);
      return e;
    }
    case TBlockStep::Complete:
      return StoreUpload(*upload);
    case TBlockStep::Failed:
      // What reached the file is kept; the upload goes no further.
      EndUpload(*upload, "cannot be written", {});
      return std::string(1, kTransferEnd);
    case TBlockStep::Refused:
      break;
  }
  return std::string(1, kTransferEnd);  // a wrong sequence byte, or the file failed
}

TUploadWriter TSession::UploadWriter() const {
  // Made from the environment as it is now: a job keeps its own copy.
  return TUploadWriter(FEnv.Fs, FEnv.Log, FEnv.Store, FEnv.Disk, FEnv.UploadPieceBytes, FPeer);
}

void TSession::EndTransfer(const char* AReason, std::function<void()> AThen) {
  if (TUpload* upload = Client.Upload()) {
    if (!upload->Ended) {
      EndUpload(*upload, upload->Failed ? "cannot be written" : AReason, std::move(AThen));
      AThen = nullptr;
    }
  } else if (TDelivery* delivery = Client.Delivery()) {
    EndDelivery(*delivery, AReason);
  }
  if (Client.Upload() || Client.Delivery()) Ended();
  if (AThen) AThen();
}

void TSession::EndUpload(TUpload& AUpload, std::string AReason, std::function<void()> AThen) {
  // The upload's file and what it staged go with the job; the record left
  // behind answers TransferEnd to the blocks that still come.
  auto cut = std::make_shared<TUpload>(std::move(AUpload));
  (void)AUpload.File.Close();
  AUpload.Behind.reset();
  AUpload.Stage.clear();
  AUpload.Failed = AUpload.Ended = true;
  auto work = [writer = UploadWriter(), events = &FEnv.Events, cut, peer = Peer,
               account = Client.UserName, reason = std::move(AReason),
               then = std::move(AThen)] {
    writer.Cut(*cut);
    // The line tells what the ".rcv" holds; a write that failed is its reason.
    events->UploadKept(peer, account, cut->FileName, cut->FilePath + ".rcv", cut->Kept,
                       cut->WriteError.empty() ? reason : cut->WriteError);
    if (cut->NoDescriptor) events->DescriptorShortage();
    if (then) then();
  };
  // Writing and flushing may block: never on the loop when there is a pool,
  // which the stop waits for.
  if (FEnv.Disk && TUploadWriter::EndBlocks(*cut)) {
    FEnv.Disk->Post(std::move(work));
  } else {
    // Nothing to write, or no pool: the owner chose to have storage run
    // where it is asked for.
    TLoopThreadMark inPlace(false);
    work();
  }
}

void TSession::UploadStored(const TUpload& AUpload) {
  // The hook of this moment: after a reload, new uploads go to the new one.
  FEnv.Events.UploadStored(Peer, Client.UserName, AUpload.FileName, AUpload.StoredAs,
                           AUpload.ByteCount, SecondsSince(AUpload.Started),
                           FEnv.Live.Get()->Hook.get());
}

TEffect TSession::StoreUpload(TUpload& AUpload) {
  // Complete: stored on the disk pool; the client hears of it afterwards.
  auto done = std::make_shared<TUpload>(std::move(AUpload));
  Ended();
  auto result = std::make_shared<TStoreResult>(TStoreResult::Failed);
  return Await([writer = UploadWriter(), done, result] { *result = writer.Finish(*done); },
      [this, done, result]() -> TEffect {
        if (*result != TStoreResult::Stored) {
          FEnv.Events.UploadKept(Peer, Client.UserName, done->FileName,
                                 done->FilePath + ".rcv", done->Kept,
                                 done->WriteError.empty() ? "cannot be stored" : done->WriteError);
          return std::string(1, kTransferEnd);
        }
        UploadStored(*done);
        TEffect e(std::string(1, kReady));
        std::string bytes;
        PutInt32(bytes, static_cast<int32_t>(done->ByteCount));
        Say(e, kUploadDone, 4, bytes.data());
        if (FEnv.Log->DebugEnabled())
          FEnv.Log->DebugAdd(FPeer + Format("Confirm '%s' - size %lld",
                                            LogSafe(done->FileName).c_str(),
                                            static_cast<long long>(done->ByteCount)));
        return e;
      });
}

}  // namespace moxf
