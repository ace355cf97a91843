// The status page's texts: every name a client or the back office chose
// reaches the page and the JSON only escaped.
#include <gtest/gtest.h>

#include "fleet/StatusPage.h"

namespace moxf::test {
namespace {

const std::string kHostile = "<script>alert(1)</script>&\"'";

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++n;
  return n;
}

TEST(StatusPage, NamesFromOutsideAreEscapedInEveryPlaceThePagesShowThem) {
  TFleetState state;
  TAccountEvent e;
  e.Account = kHostile;
  e.UnixSec = 1797595200;
  e.Address = kHostile;  // as if a balancer had named it
  state.Apply(e);
  e.Kind = TAccountEventKind::UploadStored;
  e.Name = kHostile;
  state.Apply(e);
  std::map<std::string, TWaiting> waiting;
  waiting[kHostile].Home = true;
  const TFleetView view = MakeFleetView(state, waiting, 1797595300, 0);
  ASSERT_EQ(view.Rows.size(), 1u);
  const std::string escaped = "&lt;script&gt;alert(1)&lt;/script&gt;&amp;&quot;&#39;";
  const std::string fleet = FleetPageHtml(view), account = AccountPageHtml(view, view.Rows[0]);
  for (const std::string* page : {&fleet, &account}) {
    EXPECT_EQ(page->find("alert(1)</script>"), std::string::npos) << *page;
    EXPECT_EQ(page->find("\"'"), std::string::npos);
    EXPECT_NE(page->find(escaped), std::string::npos);
    // The page's own filter is its one script.
    EXPECT_EQ(Count(*page, "<script"), page == &fleet ? 1u : 0u);
  }
  // In a link it is percent-encoded: no quote ends the attribute.
  EXPECT_NE(fleet.find("href=\"/account/%3Cscript%3Ealert%281%29%3C%2Fscript%3E%26%22%27\""),
            std::string::npos);
  // A data attribute, the account name as a header title and a JSON string.
  EXPECT_NE(fleet.find("data-name=\"" + escaped + "\""), std::string::npos);
  const std::string json = FleetJson(view) + AccountJson(view, view.Rows[0]);
  EXPECT_EQ(json.find('<'), std::string::npos);
  EXPECT_NE(json.find("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\u0026\\\"\\u0027"),
            std::string::npos);
}

TEST(StatusPage, JsonStringsAreValidUtf8WhateverTheBytes) {
  const struct {
    std::string In, Out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there\n", "\"tab\\u0009here\\u000a\""},
      {"M\xc3\xbcller", "\"M\xc3\xbcller\""},             // whole UTF-8 passes
      {"bad\xff\xc3", "\"bad\\u00ff\\u00c3\""},           // a stray byte and a cut sequence
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},      // a surrogate is no character
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace moxf::test
