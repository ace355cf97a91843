// The reload's table of keys; see Reload.h.
#include "service/Reload.h"

#include <functional>

#include "platform/PathRules.h"

namespace moxf {

namespace {

std::string Shown(const std::string& AValue) { return AValue.empty() ? "(empty)" : AValue; }
std::string Shown(int AValue) { return std::to_string(AValue); }
std::string Shown(bool AValue) { return AValue ? "1" : "0"; }
std::string Shown(TSharedStorage AValue) { return SharedStorageText(AValue); }

// One key of [Setup] and the field of TSettings it fills.
struct TKeyRule {
  const char* Key;
  bool NeedsRestart;
  std::function<bool(const TSettings&, const TSettings&)> Same;
  std::function<void(TSettings&, const TSettings&)> Take;  // AInto gets AFrom's value
  std::function<std::string(const TSettings&)> Value;      // as a log line shows it
};

template <auto AField>
TKeyRule Rule(const char* AKey, bool ANeedsRestart) {
  return {AKey, ANeedsRestart,
          [](const TSettings& A, const TSettings& B) { return A.*AField == B.*AField; },
          [](TSettings& AInto, const TSettings& AFrom) { AInto.*AField = AFrom.*AField; },
          [](const TSettings& A) { return Shown(A.*AField); }};
}
template <auto AField>
TKeyRule Reloaded(const char* AKey) {
  return Rule<AField>(AKey, false);
}
template <auto AField>
TKeyRule RestartOnly(const char* AKey) {
  return Rule<AField>(AKey, true);
}

// Every key a running server acts on. A new key is one line here (and its
// effect in TMoxalFServer::ApplyReload or MakeTunables when it reaches
// running parts).
const std::vector<TKeyRule>& KeyRules() {
  static const std::vector<TKeyRule> rules = {
      RestartOnly<&TSettings::Port>("Port"),
      RestartOnly<&TSettings::ListenAddress>("ListenAddress"),
      RestartOnly<&TSettings::RecvDir>("ReceiveFiles"),
      RestartOnly<&TSettings::UsersDir>("UsersDir"),
      RestartOnly<&TSettings::LockDir>("LockDir"),
      Reloaded<&TSettings::AccessPassword>("Password"),
      Reloaded<&TSettings::DebugLog>("DebugLog"),
      Reloaded<&TSettings::MaxConnections>("MaxConnections"),
      Reloaded<&TSettings::MaxConnectionsPerAddress>("MaxConnectionsPerAddress"),
      Reloaded<&TSettings::LoginTimeoutMs>("LoginTimeoutMs"),
      Reloaded<&TSettings::FailedLoginDelayMs>("FailedLoginDelayMs"),
      Reloaded<&TSettings::MaxFailedLogins>("MaxFailedLogins"),
      Reloaded<&TSettings::PerSourcePenalties>("PerSourcePenalties"),
      Reloaded<&TSettings::PenaltyExempt>("PenaltyExempt"),
      Reloaded<&TSettings::ProxyProtocol>("ProxyProtocol"),
      Reloaded<&TSettings::StopGraceSeconds>("StopGraceSeconds"),
      Reloaded<&TSettings::DeliveryTimeoutSeconds>("DeliveryTimeoutSeconds"),
      Reloaded<&TSettings::MetricsFile>("MetricsFile"),
      Reloaded<&TSettings::UploadCommand>("UploadCommand"),
      Reloaded<&TSettings::UploadCommandTimeout>("UploadCommandTimeout"),
      Reloaded<&TSettings::TransferLogMaxMB>("TransferLogMaxMB"),
      Reloaded<&TSettings::PasswordFile>("PasswordFile"),
      Reloaded<&TSettings::RequireAccountPasswords>("RequireAccountPasswords"),
      Reloaded<&TSettings::SharedStorage>("SharedStorage"),
  };
  return rules;
}

// A directory setting as the start resolved it.
std::string Absolute(const std::string& ADir, const std::string& AAppDir) {
  return IsAbsolutePath(ADir) ? ADir : AAppDir + ADir;
}

}  // namespace

bool TReloadPlan::HasChanged(const char* AKey) const {
  for (const auto& k : Changed)
    if (k == AKey) return true;
  return false;
}

TReloadPlan PlanReload(const TSettings& AInForce, const TSettings& ARead) {
  TSettings read = ARead;
  // Compared as the start resolved them: "Recv/" is the same as "<dir>Recv/".
  read.AppDir = AInForce.AppDir;
  read.RecvDir = Absolute(read.RecvDir, AInForce.AppDir);
  read.UsersDir = Absolute(read.UsersDir, AInForce.AppDir);
  read.LockDir = Absolute(read.LockDir, AInForce.AppDir);
  TReloadPlan plan;
  plan.InForce = AInForce;
  for (const auto& rule : KeyRules()) {
    if (rule.Same(AInForce, read)) continue;
    if (rule.NeedsRestart) {
      plan.Restart.push_back(rule.Key);
      plan.RestartLines.push_back(std::string(rule.Key) + "=" + rule.Value(read) +
                                  " needs a restart; " + rule.Value(AInForce) + " kept");
    } else {
      rule.Take(plan.InForce, read);
      plan.Changed.push_back(rule.Key);
    }
  }
  return plan;
}

std::string JoinKeys(const std::vector<std::string>& AKeys) {
  std::string text;
  for (const auto& k : AKeys) text += (text.empty() ? "" : ",") + k;
  return text;
}

}  // namespace moxf
