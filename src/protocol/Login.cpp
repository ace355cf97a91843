// The login check: the password (the shared one, or the account's own from
// the password file), then a home directory named by the account. The
// attempted password is compared in constant time or through crypt, then
// wiped; it is never logged, and kept only as a keyed hash once verified.
#include <cstring>

#include "protocol/Frames.h"
#include "protocol/LoginChecks.h"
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
  // The password waits for crypt (its own entry's, or the time of one).
  bool NeedsCheck = false;
  // Off the loop: the connection had gone, or the server stops, before the
  // check's turn came (nothing was checked); or the source was penalised
  // by then (nothing was checked either).
  bool Dropped = false;
  bool Penalised = false;
  int64_t PenaltyMs = 0;  // a penalty the attempt began, should its password be wrong
  std::unique_ptr<TLoginChecks::TPlace> Place;  // held until the check is over
  // Looked for off the loop, once the password is right: the home
  // directory, and the zone of a login that asks for the time stamp.
  bool HomeLooked = false;
  bool HomeFound = false;
  TZoneLookup Zone;
  bool Cleared = false;  // its source was told the password was right

  // The slow step, on any thread: the password is decided with the password
  // file and the shared password in force now (a reload may have replaced
  // them since the login came), then wiped. A refusal takes a crypt's time
  // whether or not the account has an entry of its own.
  void Check(const TSessionEnv& AEnv) {
    const std::shared_ptr<const TPasswordBook> book = AEnv.Passwords ? AEnv.Passwords->Get() : nullptr;
    const auto live = AEnv.Live.Get();
    const TPasswordBook::TEntry* entry = nullptr;
    switch (CheckPassword(book.get(), live->AccessPassword, Account, Password, &entry)) {
      case TPasswordCheck::Right: Right = true; break;
      case TPasswordCheck::Wrong:
        if (book) book->Burn(Password);
        break;
      case TPasswordCheck::Verify: Right = book->Verify(*entry, Password); break;
    }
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
    case TPasswordCheck::Wrong:
      // With entries in the book, a wrong password takes as long as a
      // wrong own password would, so the time does not tell which accounts
      // have one.
      if (book && book->Size() > 0) {
        login->NeedsCheck = true;
        return login;
      }
      break;
    case TPasswordCheck::Verify:
      login->NeedsCheck = true;
      return login;  // the password stays for the check
  }
  Wipe(login->Password);
  return login;
}

bool TSession::CheckLogin(const uint8_t* APayload, int ALen, char ALetter) {
  auto login = BeginLogin(APayload, ALen);
  if (login->NeedsCheck) login->Check(FEnv);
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
  } else if (ValidAccountName(account) &&
             (ALogin.HomeLooked ? ALogin.HomeFound : FEnv.Fs->DirExists(FEnv.UsersDir + account))) {
    Client.LogIn(account);
    accepted = true;
  } else {
    reason = "No Home Directory";
  }
  Wipe(ALogin.Password);
  // A source that knows the password is no guesser, whatever the account.
  if (const auto live = FEnv.Live.Get(); passwordRight && !ALogin.Cleared && live->Penalties)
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
  // A refused login counts the same whether or not the connection has
  // logged in: holding the shared password says nothing of an account's
  // own, so a connection that has logged in is slowed down, cut off and
  // penalised like any other.
  auto login = BeginLogin(AFrame.Payload, AFrame.Len);
  if (login->NeedsCheck) return AwaitCheck(std::move(login), AFrame.Letter, AFrame.TimeStamp, uploadOnly);
  if (const auto live = FEnv.Live.Get(); live->Penalties) {
    const TSourcePenalties::TAttempt attempt = live->Penalties->BeginLogin(FAddress);
    if (attempt.Refused) return ClosedByPenalty();
    login->PenaltyMs = attempt.PenaltyMs;
  }
  return LoginReply(std::move(login), AFrame.Letter, AFrame.TimeStamp, uploadOnly);
}

TEffect TSession::AwaitCheck(std::shared_ptr<TLoginTry> ALogin, char ALetter, bool ATimeStamp,
                             bool AUploadOnly) {
  const auto live = FEnv.Live.Get();
  // A penalised source takes no place in the queue: it is closed at once.
  if (live->Penalties && live->Penalties->Penalised(FAddress)) return ClosedByPenalty();
  const bool trusted = live->Penalties && live->Penalties->HoldsTrust(FAddress);
  if (FEnv.Checks) ALogin->Place = FEnv.Checks->Enter(FAddress, trusted);
  if (FEnv.Checks && !ALogin->Place) {
    // No place to check it: refused unchecked, which costs the source
    // nothing and the connection only the pause.
    const std::string shown = ALogin->Account.substr(0, kPreLoginShown);
    FEnv.Log->DebugAdd(FPeer + "Access denied " + ShownAccount(ALogin->Account) +
                       " - too many logins waiting for their check");
    FEnv.Events.LoginBusy(Peer, shown, ALetter);
    return RefusedLogin(false);
  }
  TDiskPool* const pool = ALogin->Place ? ALogin->Place->Pool() : nullptr;
  // crypt is slow on purpose: it runs off the loop, in its lane, and the
  // connection's input waits for its answer. The attempt counts for its
  // source the moment its password is checked, so that checks running at
  // once on other connections cannot pass the limit together.
  auto work = [login = ALogin, env = &FEnv, connected = Connected, address = FAddress] {
    if ((env->Checks && env->Checks->Stopped()) || (connected && !connected())) {
      login->Dropped = true;
    } else if (const auto now = env->Live.Get(); now->Penalties) {
      const TSourcePenalties::TAttempt attempt = now->Penalties->BeginLogin(address);
      login->Penalised = attempt.Refused;
      login->PenaltyMs = attempt.PenaltyMs;
    }
    if (!login->Dropped && !login->Penalised) login->Check(*env);
    Wipe(login->Password);
    login->Place.reset();
  };
  auto done = [this, login = ALogin, ALetter, ATimeStamp, AUploadOnly]() -> TEffect {
    if (login->Dropped) return TEffect::Closing();
    if (login->Penalised) return ClosedByPenalty();
    if (login->Right && Connected && !Connected()) {
      // Gone while its password was checked: no login to tell, but a
      // right password still clears its source.
      if (const auto now = FEnv.Live.Get(); now->Penalties) now->Penalties->PasswordRight(FAddress);
      return TEffect::Closing();
    }
    return LoginReply(login, ALetter, ATimeStamp, AUploadOnly);
  };
  return Await(std::move(work), std::move(done), pool);
}

TEffect TSession::LoginReply(std::shared_ptr<TLoginTry> ALogin, char ALetter, bool ATimeStamp,
                             bool AUploadOnly) {
  if (!ALogin->Malformed && ALogin->Right && !ALogin->HomeLooked &&
      ValidAccountName(ALogin->Account)) {
    // A source that knows the password is no guesser, whatever the
    // account: cleared now, before the wait, so that its other logins
    // checked meanwhile do not count it as failing.
    if (const auto live = FEnv.Live.Get(); live->Penalties) live->Penalties->PasswordRight(FAddress);
    ALogin->Cleared = true;
    // The home directory (and the zone) lie on storage: looked for in a
    // job, and the login goes on once it is over.
    auto work = [login = ALogin, env = &FEnv, ATimeStamp] {
      login->HomeFound = env->Fs->DirExists(env->UsersDir + login->Account);
      if (ATimeStamp && login->HomeFound)
        login->Zone = LookUpZone(*env->Fs, env->AppDir, login->Account);
      login->HomeLooked = true;
    };
    auto done = [this, login = ALogin, ALetter, ATimeStamp, AUploadOnly] {
      login->HomeLooked = true;
      return LoginReply(login, ALetter, ATimeStamp, AUploadOnly);
    };
    return Await(std::move(work), std::move(done));
  }
  TEffect reply;
  const bool accepted = FinishLogin(*ALogin, ALetter);
  if (!accepted) {
    // A right password with no home directory has taken the penalty back.
    // A reload may have turned the penalties off meanwhile.
    const auto live = FEnv.Live.Get();
    if (ALogin->PenaltyMs > 0 && live->Penalties && live->Penalties->Penalised(FAddress)) {
      const long long seconds = (ALogin->PenaltyMs + 999) / 1000;
      FEnv.Log->DebugAdd(FPeer + Format("Address penalised for %lld s", seconds));
      FEnv.Events.SystemLine(
          Format("Penalised %s for %lld s after refused logins", FAddress.c_str(), seconds));
    }
    reply = RefusedLogin();
  } else if (ATimeStamp)
    reply = ZoneStamp(Client.PeerIP, Client.UserName, ALogin->Zone);
  else
    reply = std::string(1, kReady);
  Client.UploadOnly = AUploadOnly;
  // Each accepted login gets its number: a newer one may take the outbox over.
  if (accepted && FEnv.Holders) Client.LoginNo = FEnv.Holders->NextLogin();
  return reply;
}

}  // namespace moxf
