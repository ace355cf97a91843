// The system's password hashing (crypt(3) with yescrypt) and its random
// source. Every function is safe to call from any thread; hashing and
// checking are slow on purpose and never belong on an event loop.
#pragma once

#include <cstddef>
#include <string>

namespace moxf {

// Whether this build can hash and check passwords at all (false where the
// system has no crypt with yescrypt).
bool PasswordHashAvailable();
// A new salted hash of APassword ("$y$..."); false with AError.
bool HashPassword(const std::string& APassword, std::string& AHash, std::string& AError);
// Whether the system's crypt knows the method of AHash and takes it as
// current; false with AReason when not.
bool KnownHashMethod(const std::string& AHash, std::string& AReason);
// Whether APassword hashes to AHash; compared without an early exit.
bool PasswordMatches(const std::string& APassword, const std::string& AHash);
// Fills AData from the system's random source; false when it cannot.
bool SystemRandom(void* AData, size_t ALen);

}  // namespace moxf
