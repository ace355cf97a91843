// The reload: which keys it takes, by the settings table; see Reload.h.
#include "service/Reload.h"

#include <algorithm>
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

bool TReloadPlan::HasChanged(const char* AKey) const {
  for (const auto& k : Changed)
    if (k == AKey) return true;
  return false;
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

std::string JoinKeys(const std::vector<std::string>& AKeys) {
  std::string text;
  for (const auto& k : AKeys) text += (text.empty() ? "" : ",") + k;
  return text;
}

}  // namespace moxf
