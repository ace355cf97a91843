// Windows has no crypt with yescrypt: hashing and checking are not offered,
// and the server refuses a password file rather than hash on its own. The
// random source is the system's (RtlGenRandom behind rand_s).
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstring>

#include "platform/PasswordHash.h"

namespace moxf {

bool PasswordHashAvailable() { return false; }

bool HashPassword(const std::string&, std::string&, std::string& AError) {
  AError = "per-account passwords need the system's crypt (yescrypt), which this Windows build lacks";
  return false;
}

bool KnownHashMethod(const std::string&, std::string& AReason) {
  AReason = "per-account passwords need the system's crypt (yescrypt), which this Windows build lacks";
  return false;
}

bool PasswordMatches(const std::string&, const std::string&) { return false; }

bool SystemRandom(void* AData, size_t ALen) {
  auto* p = static_cast<unsigned char*>(AData);
  while (ALen > 0) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return false;
    const size_t n = ALen < sizeof value ? ALen : sizeof value;
    std::memcpy(p, &value, n);
    p += n;
    ALen -= n;
  }
  return true;
}

}  // namespace moxf
