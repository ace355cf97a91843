// For the file calls' implementations only: turns what the operating
// system's call left in errno into the result the seam returns, right at
// the call that failed.
#pragma once

#include <cerrno>

#include "platform/FileSystem.h"

namespace moxf {

inline TFsStatus FsResult(bool AOk) { return AOk ? TFsStatus{} : TFsStatus::Fail(errno); }
inline TFsStatus FsResult(TFsStatus AStatus) { return AStatus; }

// A descriptor (or kNotRegular) as it is; -1 with the error of its call.
inline TFd FdResult(int AFd) {
  return AFd >= 0 || AFd == TFileSystem::kNotRegular ? TFd{AFd, 0} : TFd::Fail(errno);
}
inline TFd FdResult(TFd AFd) { return AFd; }

// A count of bytes as it is; -1 with the error of its call.
inline TFsCount CountResult(long long ACount) {
  return ACount >= 0 ? TFsCount{ACount, 0} : TFsCount::Fail(errno);
}

}  // namespace moxf
