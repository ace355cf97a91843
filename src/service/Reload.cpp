// The reload: which keys it takes, by the settings table; see Reload.h.
#include "service/Reload.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "platform/PathRules.h"

namespace moxf {

namespace {

std::string Shown(const std::string& AValue) { return AValue.empty() ? "(empty)" : AValue; }
std::string Shown(int AValue) { return std::to_string(AValue); }
std::string Shown(bool AValue) { return AValue ? "1" : "0"; }
std::string Shown(TSharedStorage AValue) { return SharedStorageText(AValue); }

// The keys a running server acts on, in the order a reload names them:
// by step, and in the table's order within a step.
std::vector<const TSettingRow*> ReloadOrder() {
  std::vector<const TSettingRow*> rows;
  for (const auto& row : SettingsTable())
    if (row.Reload != TReloadStep::Never && row.Field.index() != 0) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(), [](const TSettingRow* A, const TSettingRow* B) {
    return A->Reload < B->Reload;
  });
  return rows;
}

// A directory setting as the start resolved it.
std::string Absolute(const std::string& ADir, const std::string& AAppDir) {
  return IsAbsolutePath(ADir) ? ADir : AAppDir + ADir;
}

}  // namespace

bool TReloadPlan::HasChanged(const TSettingField& AField) const {
  const char* key = SettingOf(AField).Key;
  return std::find(Changed.begin(), Changed.end(), key) != Changed.end();
}

TReloadPlan PlanReload(const TSettings& AInForce, const TSettings& ARead) {
  TSettings read = ARead;
  // Compared as the start resolved them: "Recv/" is the same as "<dir>Recv/".
  read.AppDir = AInForce.AppDir;
  for (const auto& row : SettingsTable())
    if (row.Kind == TSettingKind::Dir) {
      std::string& dir = read.*std::get<std::string TSettings::*>(row.Field);
      dir = Absolute(dir, AInForce.AppDir);
    }
  TReloadPlan plan;
  plan.InForce = AInForce;
  static const std::vector<const TSettingRow*> rows = ReloadOrder();
  for (const TSettingRow* row : rows) {
    std::visit(
        [&](auto AField) {
          if constexpr (!std::is_same_v<decltype(AField), std::monostate>) {
            if (AInForce.*AField == read.*AField) return;
            if (row->Reload == TReloadStep::Restart) {
              plan.Restart.push_back(row->Key);
              plan.RestartLines.push_back(std::string(row->Key) + "=" + Shown(read.*AField) +
                                          " needs a restart; " + Shown(AInForce.*AField) + " kept");
            } else {
              plan.InForce.*AField = read.*AField;
              plan.Changed.push_back(row->Key);
            }
          }
        },
        row->Field);
  }
  return plan;
}

namespace {

bool Blank(char AChar) { return AChar == ' ' || AChar == '\t'; }

// Whether the line of AText at [AAt, AEnd) sets AKey (any letter case).
bool SetsKey(const std::string& AText, size_t AAt, size_t AEnd, const std::string& AKey) {
  size_t key = AAt;
  while (key < AEnd && Blank(AText[key])) ++key;
  size_t after = key + AKey.size();
  if (after > AEnd || strncasecmp(AText.c_str() + key, AKey.c_str(), AKey.size()) != 0)
    return false;
  while (after < AEnd && Blank(AText[after])) ++after;
  return after < AEnd && AText[after] == '=';
}

// AText without the lines of the keys the server writes itself (those a
// reload never takes: FileSequence), in any section and letter case.
std::string WithoutOwnKeys(const std::string& AText) {
  static const std::vector<std::string> kOwnKeys = [] {
    std::vector<std::string> keys;
    for (const auto& row : SettingsTable())
      if (row.Reload == TReloadStep::Never) keys.push_back(row.Key);
    return keys;
  }();
  std::string out;
  for (size_t at = 0; at < AText.size();) {
    size_t end = AText.find('\n', at);
    end = end == std::string::npos ? AText.size() : end + 1;
    const bool own = std::any_of(kOwnKeys.begin(), kOwnKeys.end(), [&](const std::string& AKey) {
      return SetsKey(AText, at, end, AKey);
    });
    if (!own) out.append(AText, at, end - at);
    at = end;
  }
  return out;
}

bool SameText(const TSettingsText& A, const TSettingsText& B) {
  return A.Read.Error == B.Read.Error && WithoutOwnKeys(A.Text) == WithoutOwnKeys(B.Text);
}

}  // namespace

TSettledText ReadSettledText(const std::string& APath, TFileSystem& AFs, const TSettleRules& ARules,
                             const TTickFn& ATick) {
  // A read torn by a writer is tried again this soon.
  const int tornRetryMs = std::min(ARules.QuietMs, 50);
  const int64_t quietNs = int64_t{ARules.QuietMs} * 1000000;
  const int64_t start = ATick();
  TSettledText r;
  r.Whole = false;
  int64_t lastWholeAt = 0;  // the tick of r.File
  bool waited = false;
  for (;;) {
    const TSettingsText read = ReadSettingsText(APath, AFs);
    const int64_t now = ATick();
    if (read.Torn) {
      r.Written = true;
    } else {
      // A time stamp in whole seconds may come from a file system that
      // keeps no finer ones: the write may lie anywhere in that second.
      const int64_t stamp = read.Id.ModifiedNs;
      const int64_t age = AFs.FileClockNs() - stamp - (stamp % 1000000000 == 0 ? 1000000000 : 0);
      const bool same = r.Whole && SameText(r.File, read);
      if (r.Whole && !same) r.Written = true;
      const bool settled = (read.Read && age >= quietNs) ||
                           (!read.Read && read.Read.Error != ENOENT) ||
                           (same && now - lastWholeAt >= ARules.QuietMs);
      r.File = read;
      r.Whole = true;
      lastWholeAt = now;
      if (settled) break;
    }
    const int64_t left = ARules.BoundMs - (now - start);
    if (left <= 0) {
      r.Settled = false;
      break;
    }
    const int pause =
        static_cast<int>(std::min<int64_t>(read.Torn ? tornRetryMs : ARules.QuietMs, left));
    if (ARules.Wait)
      ARules.Wait(pause);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    waited = true;
  }
  if (waited) r.WaitedMs = std::max<int64_t>(1, ATick() - start);
  return r;
}

void AddChanged(TReloadPlan& APlan, const TSettingField& AField) {
  if (APlan.HasChanged(AField)) return;
  const char* key = SettingOf(AField).Key;
  static const std::vector<const TSettingRow*> rows = ReloadOrder();
  const auto rank = [](const std::string& AName) {
    size_t i = 0;
    while (i < rows.size() && AName != rows[i]->Key) ++i;
    return i;
  };
  const size_t mine = rank(key);
  auto at = APlan.Changed.begin();
  while (at != APlan.Changed.end() && rank(*at) < mine) ++at;
  APlan.Changed.insert(at, key);
}

void TReloadStatus::Failed(const std::string& ATime, const std::string& AReason) {
  FFailed = "the reload at " + ATime + " kept the old settings: " + AReason;
}

void TReloadStatus::Applied(const TReloadPlan& APlan) {
  FFailed.clear();
  FRestart = APlan.Restart;
}

std::string TReloadStatus::Text() const {
  std::string text = FFailed;
  if (!FRestart.empty()) {
    text += text.empty() ? "restart pending for " : "; restart pending for ";
    for (size_t i = 0; i < FRestart.size(); ++i) text += (i ? ", " : "") + FRestart[i];
  }
  return text;
}

std::string JoinKeys(const std::vector<std::string>& AKeys) {
  std::string text;
  for (const auto& k : AKeys) text += (text.empty() ? "" : ",") + k;
  return text;
}

}  // namespace moxf
