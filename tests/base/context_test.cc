/*
 * Pins how contexts derive from one another: lookups fall through to the parent, cancellation and
 * deadlines travel down to children, and a detached context keeps the values but not the
 * cancellation. The 10 s sleeps are not meant to elapse; they return true as soon as the context
 * ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, ValuesAreInheritedAndShadowed) {
  base::Context root;
  auto a = root.WithValue("k", std::string("1"));
  auto b = a.WithValue("k", std::string("2"));
  EXPECT_EQ(*a.Get<std::string>("k"), "1");
  EXPECT_EQ(*b.Get<std::string>("k"), "2");
  EXPECT_EQ(root.Get<std::string>("k"), nullptr);
  EXPECT_EQ(b.Get<int>("k"), nullptr);  // another type under the key is ignored
}

TEST(Context, CancelReachesChildrenButNotWithoutCancel) {
  auto [parent, cancel] = base::WithCancel(base::Context().WithValue("m", 1));
  auto [child, cancel_child] = base::WithCancel(parent);
  auto detached = child.WithoutCancel();
  EXPECT_FALSE(child.Done());
  // The sleep may begin before or after cancel() runs and must report true either way; a lost
  // wake-up would hold up the join for the full 10 s.
  std::thread t([&, c = child] { EXPECT_TRUE(c.SleepFor(10s)); });
  cancel();
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().Message(), "context canceled");
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Get<int>("m"), 1);
  cancel_child();
}

TEST(Context, DeadlineEndsTheContext) {
  auto [c, cancel] = base::WithTimeout(base::Context(), 20ms);
  EXPECT_TRUE(c.SleepFor(10s));
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  // A child made from an expired parent starts out done, without its own cancel being called.
  auto [child, cc] = base::WithCancel(c);
  EXPECT_TRUE(child.Done());
  cancel();
  cc();
}

}  // namespace
