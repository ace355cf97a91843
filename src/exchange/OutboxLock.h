// The lock that keeps the deliveries of one account apart: one delivery at a
// time, across the connections of this instance and of every instance that
// shares the users directory, so that no file goes out twice at once and none
// is deleted while another connection still sends it. A record lock on a
// small file per account in the lock directory, which lies outside the home
// directories so that it never shows in an outbox. Safe from any thread.
#pragma once

#include <string>

#include "platform/FileSystem.h"

namespace moxf {

// The lock file of AAccount in ALockDir (absolute, ends with '/').
std::string OutboxLockPath(const std::string& ALockDir, const std::string& AAccount);

// Takes the account's lock without waiting; it is held while the handle is
// open. A closed handle with errno EAGAIN when another connection delivers
// that outbox now, or with another errno when no lock can be had.
TFileHandle TakeOutboxLock(TFileSystem& AFs, const std::string& ALockDir,
                           const std::string& AAccount);

}  // namespace moxf
