// The holder of a value a reload replaces: what it holds before its first
// value and after a null one (a default, or nothing), snapshots that outlive
// their replacement, and changes made on a copy.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "protocol/Live.h"

namespace moxf {
namespace {

struct TPair {
  int A = 1;
  int B = 1;  // always equal to A in a published value
};

TEST(Live, EmptyMeansADefaultValueOrNothingAsTheHolderSays) {
  TLive<std::string> text;
  ASSERT_NE(text.Get(), nullptr);
  EXPECT_EQ(*text.Get(), "");
  text.Set(std::make_shared<const std::string>("x"));
  text.Set(nullptr);
  ASSERT_NE(text.Get(), nullptr) << "a null value reads as the default";
  EXPECT_EQ(*text.Get(), "");

  TLive<std::string, TLiveEmpty::Null> maybe;
  EXPECT_EQ(maybe.Get(), nullptr);
  maybe.Update([](std::string& AText) { AText = "made"; });  // from a default value
  ASSERT_NE(maybe.Get(), nullptr);
  EXPECT_EQ(*maybe.Get(), "made");
  maybe.Set(nullptr);
  EXPECT_EQ(maybe.Get(), nullptr);
}

TEST(Live, ASnapshotStaysAsItWasAndUpdateChangesACopy) {
  TLive<TPair> live;
  const std::shared_ptr<const TPair> before = live.Get();
  live.Update([](TPair& APair) { APair.A = APair.B = 5; });
  EXPECT_EQ(before->A, 1) << "a reader's snapshot is never changed under it";
  EXPECT_EQ(live.Get()->A, 5);
  TLive<TPair> copy(live);
  live.Update([](TPair& APair) { APair.A = APair.B = 6; });
  EXPECT_EQ(copy.Get()->A, 5) << "a copy holds its own value";
}

}  // namespace
}  // namespace moxf
