// The login check: the shared password, then a home directory named by the
// account. The attempted password is compared in constant time, then wiped;
// it is never logged or kept.
#include <cstring>

#include "protocol/Penalties.h"
#include "protocol/Session.h"
#include "service/Metrics.h"

namespace moxf {

namespace {

constexpr size_t kMaxPassword = 99;

// Compares without an early exit, so the time taken does not tell how many
// leading characters were right.
bool SameSecret(const std::string& A, const std::string& B) {
  size_t n = A.size() > B.size() ? A.size() : B.size();
  unsigned diff = A.size() == B.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char a = i < A.size() ? static_cast<unsigned char>(A[i]) : 0;
    unsigned char b = i < B.size() ? static_cast<unsigned char>(B[i]) : 0;
    diff |= static_cast<unsigned>(a ^ b);
  }
  return diff == 0;
}

void Wipe(std::string& AText) {
  if (!AText.empty()) {
    volatile char* p = AText.data();
    for (size_t i = 0; i < AText.size(); ++i) p[i] = 0;
  }
  AText.clear();
}

// One directory name: 1 to 31 characters, no '\', '/', ':' or NUL, not "." or "..",
// and no blank or control character at either end: the home directory is
// named through NormalizeDir, which would drop those and so serve another
// directory than the one checked here.
bool ValidAccountName(const std::string& AName) {
  if (AName.empty() || AName.size() > kMaxUserName) return false;
  if (AName == "." || AName == "..") return false;
  const auto trimmed = [](char AChar) { return static_cast<unsigned char>(AChar) <= 32; };
  if (trimmed(AName.front()) || trimmed(AName.back())) return false;
  return AName.find_first_of(std::string("\\/:\0", 4)) == std::string::npos;
}

// A refused account as the logs show it: escaped, and cut like a payload of
// a connection that has not logged in (a valid name is never that long).
std::string ShownAccount(const std::string& AAccount) {
  if (AAccount.size() <= TSession::kPreLoginShown) return LogSafe(AAccount);
  return LogSafe(AAccount.substr(0, TSession::kPreLoginShown)) + "...";
}

}  // namespace

bool TSession::CheckLogin(const uint8_t* APayload, int ALen) {
  // Every refusal reaches the system log whatever DebugLog says, in one
  // short line that names the peer first (for tools that ban addresses).
  const auto refused = [this](const std::string& AAccount, const char* AReason) {
    if (FEnv.SystemLog)
      FEnv.SystemLog(Format("Refused login from %s for account \"%s\" - %s", FAddress.c_str(),
                            ShownAccount(AAccount).c_str(), AReason));
  };
  const auto told = [this](const std::string& AAccount, const char* AReason) {
    if (FEnv.Transfers) {
      if (AReason)
        FEnv.Transfers->LoginRefused(Peer, AAccount, FCmd, AReason);
      else
        FEnv.Transfers->LoginAccepted(Peer, AAccount, FCmd);
    }
    if (FEnv.Metrics) (AReason ? FEnv.Metrics->LoginsRefused : FEnv.Metrics->LoginsAccepted) += 1;
  };
  std::string text(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  size_t at = text.find('@');
  if (at == std::string::npos) {
    Wipe(text);
    refused("", "Malformed Login");
    told("", "Malformed Login");
    return false;
  }
  std::string account = text.substr(0, at);
  std::string password = text.substr(at + 1, kMaxPassword);
  Wipe(text);
  bool accepted = false;
  const char* reason = nullptr;
  const auto live = FEnv.Live.Get();  // a reload may change the password meanwhile
  const bool passwordRight =
      !live->AccessPassword.empty() && SameSecret(password, live->AccessPassword);
  if (!passwordRight) {
    reason = "Invalid Password";
  } else if (ValidAccountName(account) && FEnv.Fs->DirExists(FEnv.UsersDir + account)) {
    Client.UserName = account;
    accepted = true;
  } else {
    reason = "No Home Directory";
  }
  Wipe(password);
  // A source that knows the password is no guesser, whatever the account.
  if (passwordRight && live->Penalties) live->Penalties->PasswordRight(FAddress);
  if (reason) {
    FEnv.Log->DebugAdd(FPeer + "Access denied " + ShownAccount(account) + " - " + reason);
    refused(account, reason);
  }
  told(reason ? account.substr(0, kPreLoginShown) : account, reason);
  return accepted;
}

}  // namespace moxf
