// The mark of an event loop's thread: the TCP server's loops set it around
// all they run, and test fixtures around the calls they make as a loop.
// Storage never runs under it (a stalled disk would hold every connection
// of the loop); a file system may check OnLoopThread() and refuse.
#pragma once

namespace moxf {

namespace detail {
inline thread_local bool GOnLoopThread = false;
}

// Whether the calling thread runs as an event loop now.
inline bool OnLoopThread() { return detail::GOnLoopThread; }

// Marks the calling thread (AOn) or clears its mark (work a loop runs
// in place, where no pool was given) for the scope; the mark before comes
// back at its end, so scopes nest.
class TLoopThreadMark {
 public:
  explicit TLoopThreadMark(bool AOn = true) : FBefore(detail::GOnLoopThread) {
    detail::GOnLoopThread = AOn;
  }
  ~TLoopThreadMark() { detail::GOnLoopThread = FBefore; }
  TLoopThreadMark(const TLoopThreadMark&) = delete;
  TLoopThreadMark& operator=(const TLoopThreadMark&) = delete;

 private:
  bool FBefore;
};

}  // namespace moxf
