/*
 * Checks when lazily computed properties run their calculators and when they reuse a stored value.
 * Owner binds three properties to static calculators that count their calls, and the tests compare
 * those counts around reads and changes. Each property has a tag from its owner, under which the
 * owner records whether the stored value is valid; set_cache_fresh(false) makes them all stale. A
 * property must be bound before it is read.
 */
#include "core/lazy.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// An owner with two counted properties, one of which reads the other, and one
// whose calculator fails on request.
struct Owner : LAZY::lazymanager {
  Owner() {
    // The order of binding fixes the tags: first gets 1, second 2 and failing 3, so the next free
    // tag is 4.
    first.bind(this, &calc_first);
    second.bind(this, &calc_second);
    failing.bind(this, &calc_failing);
  }
  // The value grows by 10 with each run, so 20 shows a recalculation.
  static int calc_first(const Owner& o) { return ++o.first_calls * 10; }
  static int calc_second(const Owner& o) {
    ++o.second_calls;
    return o.first.value() + 1;
  }
  static int calc_failing(const Owner& o) {
    ++o.failing_calls;
    if (o.fail) throw std::runtime_error("calculator failed");
    return 7;
  }

  LAZY::lazy<int, Owner> first;
  LAZY::lazy<int, Owner> second;
  LAZY::lazy<int, Owner> failing;
  // Mutable because calculators receive a const Owner.
  mutable int first_calls = 0;
  mutable int second_calls = 0;
  mutable int failing_calls = 0;
  bool fail = false;
};

TEST(Lazy, ComputesOnFirstReadAndAfterEachChangeOnly) {
  Owner o;
  EXPECT_EQ(o.first.value(), 10);
  EXPECT_EQ(o.first_calls, 1);
  EXPECT_EQ(o.first.value(), 10);
  EXPECT_EQ(o.first_calls, 1);

  o.set_cache_fresh(false);
  EXPECT_EQ(o.first.value(), 20);
  EXPECT_EQ(o.first_calls, 2);
}

TEST(Lazy, OneChangeMakesEveryPropertyStale) {
  Owner o;
  o.first.value();
  o.second.value();
  const int first_before = o.first_calls;
  o.set_cache_fresh(false);
  o.first.value();
  o.second.value();
  EXPECT_EQ(o.first_calls, first_before + 1);
  EXPECT_EQ(o.second_calls, 2);
}

TEST(Lazy, CalculatorMayReadAnotherPropertyOfItsOwner) {
  Owner o;
  EXPECT_EQ(o.second.value(), 11);
  EXPECT_EQ(o.first_calls, 1);
  EXPECT_EQ(o.second.value(), 11);
  EXPECT_EQ(o.first.value(), 10);
  EXPECT_EQ(o.second_calls, 1);
  EXPECT_EQ(o.first_calls, 1);
}

TEST(Lazy, ForcedReadAlwaysComputes) {
  Owner o;
  o.first.value();
  EXPECT_EQ(o.first.force_recalculation(), 20);
  EXPECT_EQ(o.first.value(), 20);
  EXPECT_EQ(o.first_calls, 2);
}

TEST(Lazy, FailingCalculatorLeavesItsPropertyStale) {
  Owner o;
  o.fail = true;
  EXPECT_THROW(o.failing.value(), std::runtime_error);
  // The owner's flag is fresh despite the failure; only this property's entry stays invalid, so
  // the next read tries again.
  EXPECT_TRUE(o.cache_is_fresh());
  o.fail = false;
  EXPECT_EQ(o.failing.value(), 7);
  EXPECT_EQ(o.failing_calls, 2);
}

TEST(Lazy, CopyingTheManagerTakesFlagMapAndNextTag) {
  Owner source;
  source.first.value();  // its entry is now valid and its flag set
  Owner target;
  target.copylazymanager(source);
  EXPECT_TRUE(target.cache_is_fresh());
  EXPECT_TRUE(target.entry_is_valid(1));
  EXPECT_EQ(target.take_tag(), source.take_tag());

  // The copied map already calls tag 1 valid, so the value must be copied as well. The target's
  // own calculator is then not needed until a change.
  target.first.copy_from(source.first, &target);
  EXPECT_EQ(target.first.value(), 10);
  EXPECT_EQ(target.first_calls, 0);
  target.set_cache_fresh(false);
  target.first.value();
  EXPECT_EQ(target.first_calls, 1);
  EXPECT_TRUE(source.cache_is_fresh());
}

TEST(Lazy, CopyingTheManagerFromItselfChangesNothing) {
  Owner o;
  o.first.value();
  o.copylazymanager(o);
  EXPECT_TRUE(o.cache_is_fresh());
  EXPECT_EQ(o.first.value(), 10);
  EXPECT_EQ(o.first_calls, 1);
  EXPECT_EQ(o.take_tag(), 4u);
}

TEST(Lazy, RebindingMakesThePropertyStaleUnderANewTag) {
  Owner o;
  o.first.value();
  o.first.bind(&o, &Owner::calc_first);
  EXPECT_EQ(o.first.value(), 20);
  // Binding again used up tag 4.
  EXPECT_EQ(o.take_tag(), 5u);
}

TEST(LazyDeathTest, UnboundReadEndsTheProcess) {
  LAZY::lazy<int, Owner> unbound;
  // The check runs in a child process, as the read ends it with status 255.
  EXPECT_EXIT(unbound.value(), testing::ExitedWithCode(255), "Error: uninitialized lazy evaluation class");
  EXPECT_EXIT(unbound.force_recalculation(), testing::ExitedWithCode(255),
              "Error: uninitialized lazy evaluation class");
}

}  // namespace
