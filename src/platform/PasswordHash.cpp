// Password hashing through libxcrypt's crypt_rn, salts from crypt_gensalt_rn;
// see PasswordHash.h.
#include "platform/PasswordHash.h"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace moxf {

namespace {

// What crypt's work area held (the password among it) is cleared before it
// is freed.
struct TCryptArea {
  crypt_data Data{};
  ~TCryptArea() {
    volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&Data);
    for (size_t i = 0; i < sizeof Data; ++i) p[i] = 0;
  }
};

bool SameText(const char* A, const std::string& B) {
  const size_t n = std::strlen(A);
  unsigned diff = n == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n && i < B.size(); ++i)
    diff |= static_cast<unsigned>(static_cast<unsigned char>(A[i]) ^
                                  static_cast<unsigned char>(B[i]));
  return diff == 0;
}

}  // namespace

bool PasswordHashAvailable() { return true; }

bool HashPassword(const std::string& APassword, std::string& AHash, std::string& AError) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Count 0: the library's default cost; no entropy given: it takes its own
  // from the system.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) {
    AError = std::string("no yescrypt salt - ") + std::strerror(errno);
    return false;
  }
  auto area = std::make_unique<TCryptArea>();
  const char* hash = crypt_rn(APassword.c_str(), salt, &area->Data, sizeof area->Data);
  if (!hash || hash[0] == '*') {
    AError = std::string("crypt failed - ") + std::strerror(errno);
    return false;
  }
  AHash = hash;
  return true;
}

bool KnownHashMethod(const std::string& AHash, std::string& AReason) {
  switch (crypt_checksalt(AHash.c_str())) {
    case CRYPT_SALT_OK: return true;
    case CRYPT_SALT_METHOD_LEGACY: AReason = "a hash method too weak to use"; return false;
    default: AReason = "a hash method the system's crypt does not know"; return false;
  }
}

bool PasswordMatches(const std::string& APassword, const std::string& AHash) {
  auto area = std::make_unique<TCryptArea>();
  const char* hash = crypt_rn(APassword.c_str(), AHash.c_str(), &area->Data, sizeof area->Data);
  // A failure gives null or a text beginning with '*', which no stored hash is.
  return hash && hash[0] != '*' && SameText(hash, AHash);
}

bool SystemRandom(void* AData, size_t ALen) {
  auto* p = static_cast<unsigned char*>(AData);
  while (ALen > 0) {
    const ssize_t got = ::getrandom(p, ALen, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    ALen -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace moxf
