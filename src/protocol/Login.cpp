// The login check: the password (the shared one, or the account's own from
// the password file), then a home directory named by the account. The
// attempted password is compared in constant time or through crypt, then
// wiped; it is never logged, and kept only as a keyed hash once verified.
#include <cstring>

#include "protocol/Frames.h"
#include "protocol/Passwords.h"
#include "protocol/Penalties.h"
#include "protocol/Session.h"

namespace moxf {

namespace {

void Wipe(std::string& AText) {
  if (!AText.empty()) {
    volatile char* p = AText.data();
    for (size_t i = 0; i < AText.size(); ++i) p[i] = 0;
  }
  AText.clear();
}

// A refused account as the logs show it: escaped, and cut like a payload of
// a connection that has not logged in (a valid name is never that long).
std::string ShownAccount(const std::string& AAccount) {
  if (AAccount.size() <= TSession::kPreLoginShown) return LogSafe(AAccount);
  return LogSafe(AAccount.substr(0, TSession::kPreLoginShown)) + "...";
}

}  // namespace

// A login frame as read: the account, and the password until it is wiped.
struct TSession::TLoginTry {
  ~TLoginTry() { Wipe(Password); }
  bool Malformed = false;
  std::string Account;
  std::string Password;
  bool Right = false;  // the password logs the account in
  // Set while the password waits for crypt; the book keeps the entry alive.
  std::shared_ptr<const TPasswordBook> Book;
  const TPasswordBook::TEntry* Entry = nullptr;
  bool NeedsVerify() const { return Entry != nullptr; }
  // The slow step, on any thread.
  void Verify() {
    Right = Book->Verify(*Entry, Password);
    Entry = nullptr;
    Wipe(Password);
  }
};

std::shared_ptr<TSession::TLoginTry> TSession::BeginLogin(const uint8_t* APayload, int ALen) {
  auto login = std::make_shared<TLoginTry>();
  std::string text(reinterpret_cast<const char*>(APayload), static_cast<size_t>(ALen));
  size_t at = text.find('@');
  if (at == std::string::npos) {
    Wipe(text);
    login->Malformed = true;
    return login;
  }
  login->Account = text.substr(0, at);
  login->Password = text.substr(at + 1, kMaxPassword);
  Wipe(text);
  std::shared_ptr<const TPasswordBook> book = FEnv.Passwords ? FEnv.Passwords->Get() : nullptr;
  const TPasswordBook::TEntry* entry = nullptr;
  // The shared password of this moment: a reload may replace it.
  const auto live = FEnv.Live.Get();
  switch (CheckPassword(book.get(), live->AccessPassword, login->Account, login->Password, &entry)) {
    case TPasswordCheck::Right: login->Right = true; break;
    case TPasswordCheck::Wrong: break;
    case TPasswordCheck::Verify:
      login->Book = std::move(book);
      login->Entry = entry;
      return login;  // the password stays for the check
  }
  Wipe(login->Password);
  return login;
}

bool TSession::CheckLogin(const uint8_t* APayload, int ALen, char ALetter) {
  auto login = BeginLogin(APayload, ALen);
  if (login->NeedsVerify()) login->Verify();
  return FinishLogin(*login, ALetter);
}

bool TSession::FinishLogin(TLoginTry& ALogin, char ALetter) {
  // Every refusal reaches the system log whatever DebugLog says, in one
  // short line that names the peer first (for tools that ban addresses).
  const auto refused = [this](const std::string& AAccount, const char* AReason) {
    FEnv.Events.SystemLine(Format("Refused login from %s for account \"%s\" - %s",
                                  FAddress.c_str(), ShownAccount(AAccount).c_str(), AReason));
  };
  const auto told = [this, ALetter](const std::string& AAccount, const char* AReason) {
    FEnv.Events.LoginTold(Peer, AAccount, ALetter, AReason);
  };
  if (ALogin.Malformed) {
    refused("", "Malformed Login");
    told("", "Malformed Login");
    return false;
  }
  const std::string& account = ALogin.Account;
  bool accepted = false;
  const char* reason = nullptr;
  // Whichever rule refused the password, the refusal reads the same.
  const bool passwordRight = ALogin.Right;
  if (!passwordRight) {
    reason = "Invalid Password";
  } else if (ValidAccountName(account) && FEnv.Fs->DirExists(FEnv.UsersDir + account)) {
    Client.LogIn(account);
    accepted = true;
  } else {
    reason = "No Home Directory";
  }
  Wipe(ALogin.Password);
  // A source that knows the password is no guesser, whatever the account.
  if (const auto live = FEnv.Live.Get(); passwordRight && live->Penalties)
    live->Penalties->PasswordRight(FAddress);
  if (reason) {
    FEnv.Log->DebugAdd(FPeer + "Access denied " + ShownAccount(account) + " - " + reason);
    refused(account, reason);
  }
  told(reason ? account.substr(0, kPreLoginShown) : account, reason);
  return accepted;
}

TEffect TSession::HandleLogin(const TRequest& AFrame) {
  const auto variant = LoginVariantOf(AFrame.Letter);
  const bool uploadOnly = variant && variant->UploadOnly;
  FLoginTried = true;
  const bool loggedIn = !Client.AwaitingLogin();
  // A connection that has logged in holds the password already: only the
  // others are penalised, slowed down and cut off.
  TSourcePenalties::TAttempt attempt;
  if (const auto live = FEnv.Live.Get(); !loggedIn && live->Penalties) {
    attempt = live->Penalties->BeginLogin(FAddress);
    if (attempt.Refused) return ClosedByPenalty();
  }
  auto login = BeginLogin(AFrame.Payload, AFrame.Len);
  const int64_t penaltyMs = attempt.PenaltyMs;
  const char letter = AFrame.Letter;
  const bool timeStamp = AFrame.TimeStamp;
  if (login->NeedsVerify()) {
    // crypt is slow on purpose: it runs off the loop like disk work, on a
    // pool of its own, and the connection's input waits for its answer.
    return Await([login] { login->Verify(); },
                 [this, login, letter, timeStamp, penaltyMs, loggedIn, uploadOnly] {
                   return LoginReply(*login, letter, timeStamp, penaltyMs, loggedIn, uploadOnly);
                 },
                 FEnv.Hashing);
  }
  return LoginReply(*login, letter, timeStamp, penaltyMs, loggedIn, uploadOnly);
}

TEffect TSession::LoginReply(TLoginTry& ALogin, char ALetter, bool ATimeStamp, int64_t APenaltyMs,
                             bool ALoggedIn, bool AUploadOnly) {
  TEffect reply;
  const bool accepted = FinishLogin(ALogin, ALetter);
  if (!accepted) {
    // A right password with no home directory has taken the penalty back.
    // A reload may have turned the penalties off meanwhile.
    const auto live = FEnv.Live.Get();
    if (APenaltyMs > 0 && live->Penalties && live->Penalties->Penalised(FAddress)) {
      const long long seconds = (APenaltyMs + 999) / 1000;
      FEnv.Log->DebugAdd(FPeer + Format("Address penalised for %lld s", seconds));
      FEnv.Events.SystemLine(
          Format("Penalised %s for %lld s after refused logins", FAddress.c_str(), seconds));
    }
    reply = ALoggedIn ? TEffect(std::string(1, kLoginPrompt)) : RefusedBeforeLogin();
  } else if (ATimeStamp)
    reply = TimeZoneStamp(Client.PeerIP, Client.UserName);
  else
    reply = std::string(1, kReady);
  Client.UploadOnly = AUploadOnly;
  // Each accepted login gets its number: a newer one may take the outbox over.
  if (accepted && FEnv.Holders) Client.LoginNo = FEnv.Holders->NextLogin();
  return reply;
}

}  // namespace moxf
