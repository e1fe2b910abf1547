/*
 * Checks a growable list of fixed-size elements, its use as a stack, and a queue built on top of
 * it. Elements are copied in and out through pointers, so the caller's variable must match the
 * element size given at construction. Positional calls report a bad index by returning -1, while
 * bad construction throws XqkError. The queue tests also pin how start, end and the list's
 * capacity change, not just the order of elements.
 */
#include "xqkutil.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xqkstd.h"

namespace {

// Only for lists of int: each element is copied straight into an int slot.
std::vector<int> contents(const ElementList* list) {
  std::vector<int> values(list->size);
  for (int i = 0; i < list->size; ++i) xqkListElementAt(list, i, &values[i]);
  return values;
}

}  // namespace

TEST(XqkList, CapacityZeroGrowsByTheIncrementOnFirstAppend) {
  ElementList* list = xqkList2(sizeof(int), 0, 7);
  EXPECT_EQ(list->storage, nullptr);
  EXPECT_EQ(xqkListAddInt(list, 5), 1);
  EXPECT_EQ(list->capacity, 7);
  for (int i = 0; i < 7; ++i) xqkListAddInt(list, i);
  // The 5 and seven more make 8 elements, one beyond the first 7 slots, so a second increment is
  // added.
  EXPECT_EQ(list->capacity, 14);
  EXPECT_EQ(list->size, 8);
  xqkListDelete(list);
}

TEST(XqkList, AppendingAnArrayMakesRoomForIt) {
  std::vector<int> values(250);
  for (int i = 0; i < 250; ++i) values[i] = i;
  ElementList* list = xqkList(sizeof(int));
  xqkListAddArray(list, values.data(), 250);
  // One increment on the default 100 would give only 200, so the capacity goes to the 250 needed.
  // Ten more elements need 260, and there a whole increment is enough: 350.
  EXPECT_EQ(list->capacity, 250);
  EXPECT_EQ(contents(list), values);
  xqkListAddArray(list, values.data(), 10);
  EXPECT_EQ(list->capacity, 350);
  xqkListDelete(list);
}

TEST(XqkList, PositionalOperations) {
  ElementList* list = xqkList(sizeof(int));
  for (int v : {1, 2, 3}) xqkListAddInt(list, v);
  const int nine = 9;
  // An index equal to the size is refused, so insertion cannot append; for the same reason index 0
  // fails on an empty list below.
  EXPECT_EQ(xqkListInsertElementAt(list, 3, &nine), -1);
  EXPECT_EQ(xqkListInsertElementAt(list, -1, &nine), -1);
  EXPECT_EQ(contents(list), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(xqkListInsertElementAt(list, 0, &nine), 0);
  EXPECT_EQ(contents(list), (std::vector<int>{9, 1, 2, 3}));
  EXPECT_EQ(xqkListRemoveElementAt(list, 1), 0);
  EXPECT_EQ(xqkListRemoveElementAt(list, 3), -1);
  EXPECT_EQ(contents(list), (std::vector<int>{9, 2, 3}));
  const int four = 4;
  EXPECT_EQ(xqkListSetElementAt(list, 2, &four), 0);
  EXPECT_EQ(xqkListSetElementAt(list, 3, &four), -1);
  int out = 0;
  EXPECT_EQ(xqkListElementAt(list, 3, &out), -1);
  EXPECT_EQ(contents(list), (std::vector<int>{9, 2, 4}));

  ElementList* empty = xqkList(sizeof(int));
  EXPECT_EQ(xqkListInsertElementAt(empty, 0, &nine), -1);
  xqkListDelete(empty);

  xqkStackPop(list, &out);
  EXPECT_EQ(out, 4);
  EXPECT_EQ(list->size, 2);
  xqkListRemoveAllElements(list);
  EXPECT_EQ(list->size, 0);
  // Removing all elements keeps the storage; only the trim cuts the capacity down to the size.
  EXPECT_EQ(list->capacity, 100);
  xqkListTrim(list);
  EXPECT_EQ(list->capacity, 0);
  xqkListDelete(list);
}

TEST(XqkList, OfSizeIsZeroed) {
  ElementList* list = xqkListOfSize(5, sizeof(double));
  EXPECT_EQ(list->size, 5);
  // Starts non-zero so that a read that copies nothing would fail the check.
  double d = 1.0;
  xqkListElementAt(list, 4, &d);
  EXPECT_EQ(d, 0.0);
  xqkListDelete(list);
}

TEST(XqkList, BadConstructionRaisesTheError) {
  struct Case {
    int elementSize, capacity, increment;
    const char* text;
  };
  // The first case breaks two rules at once, which pins that the element size is tested before the
  // capacity. Texts are compared in full, so a change of wording must be made in both places.
  const Case cases[] = {
      {0, -1, 100, "xqkList(): elementSize must be a postive integer!"},
      {4, -1, 100, "xqkList(): capacity must not be negative!"},
      {4, 0, 0, "xqkList(): capacityIncrement must be a positive integer!"},
  };
  for (const Case& c : cases) {
    try {
      xqkListDelete(xqkList2(c.elementSize, c.capacity, c.increment));
      ADD_FAILURE() << c.text;
    } catch (const XqkError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("XQK Tools run-time error: ") + c.text);
    }
  }
  EXPECT_THROW(xqkListOfSize(-1, 4), XqkError);
}

TEST(XqkQueue, MovesLiveElementsToTheFrontWhenLessThanHalfIsLive) {
  struct Case {
    int live;
    int capacityAfter;
    int endAfter;
  };
  // With 60 popped, 40 of 100 slots are live, so the push moves them to 0..39 and writes at 40
  // without growing. With 50 popped, exactly half are live, which is not less than half, so the
  // list grows to 200 and the push writes at 100.
  for (const Case& c : {Case{40, 100, 40}, Case{50, 200, 100}}) {
    ElementQueue* queue = xqkQueue1(sizeof(int), 100);
    for (int i = 0; i < 100; ++i) xqkQueuePush(queue, &i);
    int out = -1;
    for (int i = 0; i < 100 - c.live; ++i) xqkQueuePop(queue, &out);
    // end is the index of the last element, not one past it, and popping does not move it.
    EXPECT_EQ(queue->end, 99);
    const int next = 100;
    xqkQueuePush(queue, &next);
    EXPECT_EQ(queue->list->capacity, c.capacityAfter) << c.live;
    EXPECT_EQ(queue->end, c.endAfter) << c.live;
    // Order is kept either way.
    for (int i = 100 - c.live; i <= 100; ++i) {
      ASSERT_EQ(xqkQueuePop(queue, &out), 1);
      EXPECT_EQ(out, i);
    }
    xqkQueueDelete(queue);
  }
}

TEST(XqkQueue, EmptyQueue) {
  ElementQueue* queue = xqkQueue(sizeof(int));
  int out = 42;
  EXPECT_EQ(xqkQueuePop(queue, &out), 0);
  EXPECT_EQ(out, 42);
  EXPECT_EQ(xqkQueueToArray(queue), nullptr);
  const int values[3] = {7, 8, 9};
  xqkQueuePushArray(queue, values, 3);
  xqkQueuePop(queue, &out);
  // The copy holds only the live elements, without the popped 7, and the caller must free it.
  int* copy = static_cast<int*>(xqkQueueToArray(queue));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy[0], 8);
  EXPECT_EQ(copy[1], 9);
  std::free(copy);
  xqkQueueTrim(queue);
  // Trimming moves the 8 and 9 to the front, so indices 0 and 1 remain and the capacity is exactly
  // 2.
  EXPECT_EQ(queue->start, 0);
  EXPECT_EQ(queue->end, 1);
  EXPECT_EQ(queue->list->capacity, 2);
  xqkQueueRemoveAllElements(queue);
  EXPECT_EQ(xqkQueuePop(queue, &out), 0);
  xqkQueueDelete(queue);
}
