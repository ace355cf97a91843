// Why a connection ended, in one table: each reason with the word the
// transfer log gives it ("reason=idle" in a closed line, "idle=3" in the
// summary of connections closed without a login). The sessions set it, the
// transfer log tells it; a new reason is one row here. It lives beside the
// transfer log, the lowest layer that names it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace moxf {

enum class TCloseReason {
  ByClient,     // the client went, or nothing else was said
  Idle,         // the idle sweep
  Shutdown,     // the server stops
  Limit,        // a limit: the count of connections, the login's deadline, failed logins
  Error,        // a read, write or disk failure
  Penalty,      // a penalised source
  TakenOver,    // a newer login of the account took its delivery over
  ProxyHeader,  // a PROXY header refused before the connection was served
};

struct TCloseReasonRow {
  TCloseReason Reason;
  const char* Text;  // as the transfer log writes it
};

// In the enum's order, which is the order the summary names them in.
inline constexpr std::array<TCloseReasonRow, 8> kCloseReasons = {{
    {TCloseReason::ByClient, "client"},
    {TCloseReason::Idle, "idle"},
    {TCloseReason::Shutdown, "shutdown"},
    {TCloseReason::Limit, "limit"},
    {TCloseReason::Error, "error"},
    {TCloseReason::Penalty, "penalty"},
    {TCloseReason::TakenOver, "takeover"},
    {TCloseReason::ProxyHeader, "proxy-header"},
}};

constexpr size_t CloseReasonIndex(TCloseReason AReason) { return static_cast<size_t>(AReason); }

constexpr bool CloseReasonsInOrder() {
  for (size_t i = 0; i < kCloseReasons.size(); ++i)
    if (CloseReasonIndex(kCloseReasons[i].Reason) != i) return false;
  return true;
}
static_assert(CloseReasonsInOrder(), "kCloseReasons: one row per reason, in the enum's order");

// The reason's word; "client" for a value outside the table.
constexpr const char* CloseReasonText(TCloseReason AReason) {
  const size_t at = CloseReasonIndex(AReason);
  return at < kCloseReasons.size() ? kCloseReasons[at].Text : kCloseReasons[0].Text;
}

// The reason whose word is AText; false for a word outside the table.
constexpr bool CloseReasonOf(std::string_view AText, TCloseReason& AReason) {
  for (const auto& row : kCloseReasons)
    if (AText == row.Text) {
      AReason = row.Reason;
      return true;
    }
  return false;
}

}  // namespace moxf
