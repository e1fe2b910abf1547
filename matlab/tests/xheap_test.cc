/*
 * Checks a binary min-heap in which each record points to an int of its owner, and the heap keeps
 * that int equal to the record's current position. Positions count from 1, with a sentinel at 0,
 * so the parent of k is k / 2. The tests reach records through these ints, because inserting,
 * changing or deleting one record may move others.
 */
#include "xheap.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "xqkstd.h"

namespace {

// Every record's owner holds its position, and no record is below its parent.
void expectConsistent(const ElementList* heap) {
  const int n = xhSize(heap);
  for (int k = 1; k <= n; ++k) {
    const HeapEntry e = xhGet(k, heap);
    // The next line reads through this pointer, so a null must stop the check here; ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_NE(e.ref, nullptr);
    ASSERT_EQ(*e.ref, k);
    if (k > 1) {
      ASSERT_LE(xhGet(k / 2, heap).value, e.value);
    }
  }
}

}  // namespace

TEST(XHeap, EqualValuesNeverPassTheirParent) {
  ElementList* heap = xhInitEmpty();
  std::vector<int> refs(3);
  // The x payload is the insertion index, which tells the equal records apart when one is removed.
  for (int i = 0; i < 3; ++i) xhInsert(&refs[i], heap, 1.0f, static_cast<float>(i), 0, 0);
  EXPECT_EQ(refs, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(xhRemove(heap).x, 0.0f);
  xhDestroy(heap);
}

TEST(XHeap, RemovingTheOnlyRecordLeavesTheSentinel) {
  ElementList* heap = xhInitEmpty();
  int ref = 0;
  xhInsert(&ref, heap, 3.0f, 1, 2, 3);
  const HeapEntry e = xhRemove(heap);
  EXPECT_EQ(e.value, 3.0f);
  EXPECT_EQ(e.z, 3.0f);
  EXPECT_EQ(xhSize(heap), 0);
  EXPECT_EQ(xhGet(0, heap).value, 1e-34f);
  xhDestroy(heap);
}

TEST(XHeap, ChangeValueToTheSameValueChangesNothing) {
  std::vector<int> refs(4);
  std::vector<HeapEntry> records;
  for (int i = 0; i < 4; ++i) records.push_back(HeapEntry{4.0f - i, static_cast<float>(i), 0, 0, &refs[i]});
  ElementList* heap = xhInit(records.data(), 4);
  expectConsistent(heap);
  // Building from an array may reorder the records, so the position is read from the owner's int.
  const int k = refs[0];
  const HeapEntry before = xhChangeValue(k, heap, 4.0f);
  EXPECT_EQ(before.value, 4.0f);
  EXPECT_EQ(refs[0], k);
  EXPECT_EQ(xhGet(k, heap).x, 0.0f);
  // xhChange with an equal value keeps the payload too.
  xhChange(k, &refs[0], heap, 4.0f, 99.0f, 0, 0);
  EXPECT_EQ(xhGet(k, heap).x, 0.0f);
  xhChangeValue(refs[0], heap, 0.5f);
  EXPECT_EQ(refs[0], 1);
  xhDestroy(heap);
}

TEST(XHeap, DeepDeleteMovesTheLastRecordUp) {
  // Positions: 1:0  2:10  3:1  4:11 5:12  6:2 7:3  8:13 9:14 10:15 11:16 12:4
  const float values[] = {0, 10, 1, 11, 12, 2, 3, 13, 14, 15, 16, 4};
  std::vector<int> refs(12);
  ElementList* heap = xhInitEmpty();
  // No value is below its parent's, so insertion moves nothing and refs[i] is i + 1; the final 4
  // stays at 12, under the 2 at 6.
  for (int i = 0; i < 12; ++i) xhInsert(&refs[i], heap, values[i], static_cast<float>(i), 0, 0);
  ASSERT_EQ(xhGet(12, heap).value, 4.0f);
  // Deleting position 9 (value 14, parent 11 at position 4) brings 4 in, which
  // is smaller than 11 and than 10 above it, so it moves up to position 2.
  const HeapEntry gone = xhDelete(9, heap);
  EXPECT_EQ(gone.value, 14.0f);
  EXPECT_EQ(refs[11], 2);
  expectConsistent(heap);
  // Deleting the last position only shrinks the heap.
  const int n = xhSize(heap);
  const float lastValue = xhGet(n, heap).value;
  EXPECT_EQ(xhDelete(n, heap).value, lastValue);
  EXPECT_EQ(xhSize(heap), n - 1);
  xhDestroy(heap);
}

TEST(XHeap, GrowsByAThousand) {
  ElementList* heap = xhInitEmpty();
  std::vector<int> refs(1001);
  for (int i = 0; i < 999; ++i) xhInsert(&refs[i], heap, static_cast<float>(i), 0, 0, 0);
  // 999 records and the sentinel fill all 1000 slots, so the next insertion must grow the storage.
  EXPECT_EQ(heap->capacity, 1000);
  xhInsert(&refs[999], heap, 1.0f, 0, 0, 0);
  EXPECT_EQ(heap->capacity, 2000);
  xhDestroy(heap);
}

TEST(XHeap, ReplaceTakesTheMinimumOnlyForASmallerValue) {
  int a = 0, b = 0, c = 0;
  ElementList* heap = xhInitEmpty();
  xhInsert(&a, heap, 2.0f, 0, 0, 0);
  xhInsert(&b, heap, 5.0f, 0, 0, 0);
  // 3 is not below the minimum 2, so it comes straight back and is not stored; 1 is, so the 2
  // comes out and 1 becomes the root.
  EXPECT_EQ(xhReplace(&c, heap, 3.0f, 0, 0, 0).value, 3.0f);
  EXPECT_EQ(xhGet(1, heap).value, 2.0f);
  EXPECT_EQ(xhReplace(&c, heap, 1.0f, 0, 0, 0).value, 2.0f);
  EXPECT_EQ(c, 1);
  xhDestroy(heap);
}

TEST(XHeap, RandomOperationsKeepPositionsAndOrder) {
  std::mt19937 rng(12345);
  std::uniform_real_distribution<float> value(0.0f, 100.0f);
  const int kRecords = 10000;
  std::vector<int> refs(kRecords, 0);
  std::vector<bool> present(kRecords, false);
  ElementList* heap = xhInitEmpty();
  for (int i = 0; i < kRecords; ++i) {
    xhInsert(&refs[i], heap, value(rng), static_cast<float>(i), 0, 0);
    present[i] = true;
    if (i % 3 == 0) {
      // Picks among the records inserted so far; the int of a record that has left the heap is no
      // longer a position, hence the check of present.
      const int j = static_cast<int>(rng() % (i + 1));
      if (present[j]) xhChangeValue(refs[j], heap, value(rng));
    }
    if (i % 7 == 0) {
      const int j = static_cast<int>(rng() % (i + 1));
      if (present[j]) {
        xhDelete(refs[j], heap);
        present[j] = false;
      }
    }
    // The heap can be empty here: at i = 0 its only record has just been deleted. The x payload is
    // the record's index in present.
    if (i % 11 == 0 && xhSize(heap) > 0) present[static_cast<int>(xhRemove(heap).x)] = false;
  }
  expectConsistent(heap);
  float last = -1.0f;
  while (xhSize(heap) > 0) {
    const HeapEntry e = xhRemove(heap);
    EXPECT_LE(last, e.value);
    last = e.value;
    present[static_cast<int>(e.x)] = false;
  }
  // An entry still true would be a record that the heap lost.
  EXPECT_EQ(std::count(present.begin(), present.end(), true), 0);
  EXPECT_THROW(xhRemove(heap), XqkError);
  xhDestroy(heap);
}
