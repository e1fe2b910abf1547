/*
 * Drives a fibheap under two ways of ordering: integer keys given at insertion, and a comparison
 * function set on the heap before anything is inserted. The heap holds pointers to data the tests
 * own, so many checks compare addresses, which tells elements with equal keys apart. Insertions
 * hand back element handles, which later serve to lower, replace or delete one element. Several
 * tests extract a minimum first, because that step turns the inserted elements into trees and so
 * reaches the code that cuts and moves inner nodes.
 */
#include "fib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

namespace {

// Compares instead of subtracting: a test below uses INT_MIN as a datum, and INT_MIN - 3 would
// overflow an int.
int by_value(void* a, void* b) {
  const int x = *static_cast<int*>(a), y = *static_cast<int*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Ties go to the earlier insertion: d[1] and d[2] both have key 3, and d[1] has to come out first
// although d[2] was inserted after it.
TEST(FibHeap, FirstOfEqualKeysStaysTheMinimum) {
  fibheap* h = fh_makekeyheap();
  int d[3] = {0, 1, 2};
  fh_insertkey(h, 5, &d[0]);
  fh_insertkey(h, 3, &d[1]);
  fh_insertkey(h, 3, &d[2]);
  EXPECT_EQ(fh_minkey(h), 3);
  EXPECT_EQ(fh_min(h), &d[1]);
  EXPECT_EQ(fh_extractmin(h), &d[1]);
  EXPECT_EQ(fh_extractmin(h), &d[2]);
  EXPECT_EQ(fh_extractmin(h), &d[0]);
  EXPECT_TRUE(fh_isempty(h));
  fh_deleteheap(h);
}

TEST(FibHeap, EmptyHeap) {
  fibheap* h = fh_makekeyheap();
  EXPECT_TRUE(fh_isempty(h));
  // INT_MIN is also a legal key, so this result alone does not show that a heap is empty;
  // fh_isempty does.
  EXPECT_EQ(fh_minkey(h), INT_MIN);
  EXPECT_EQ(fh_min(h), nullptr);
  EXPECT_EQ(fh_extractmin(h), nullptr);
  // The degree table gets its order at the first consolidation. Extracting from an empty heap does
  // not consolidate, so the order stays at -1.
  EXPECT_EQ(h->fh_Dl, -1);
  fh_deleteheap(h);
}

TEST(FibHeap, ExtractsInKeyOrder) {
  fibheap* h = fh_makekeyheap();
  std::mt19937 random(7);
  std::vector<int> keys(2000);
  // 2000 keys drawn from 500 values must contain duplicates, so ties are part of the run. The
  // fixed seed makes it repeatable.
  for (int& k : keys) k = static_cast<int>(random() % 500);
  // The heap keeps the address of the vector's own entry, so the vector must not be resized or
  // reordered until the heap is drained.
  for (int& k : keys) fh_insertkey(h, k, &k);
  std::vector<int> out;
  while (!fh_isempty(h)) out.push_back(*static_cast<int*>(fh_extractmin(h)));
  // Sorting moves values under the addresses given to the heap. That is harmless here because the
  // heap is empty and out holds copies.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(out, keys);
  fh_deleteheap(h);
}

TEST(FibHeap, EqualKeyReplacementChangesNothing) {
  fibheap* h = fh_makekeyheap();
  int a = 1, b = 2;
  fibheap_el* e = fh_insertkey(h, 4, &a);
  fh_insertkey(h, 4, &b);
  EXPECT_EQ(fh_replacekey(h, e, 4), 4);
  EXPECT_EQ(fh_replacekeydata(h, e, 4, &a), &a);
  // Both elements have key 4. Replacing a key by its equal must not cost the first one its place
  // ahead of b.
  EXPECT_EQ(fh_min(h), &a);
  fh_deleteheap(h);
}

TEST(FibHeapDeathTest, KeyIncreaseAborts) {
  fibheap* h = fh_makekeyheap();
  int a = 1;
  fibheap_el* e = fh_insertkey(h, 4, &a);
  // The statement runs in a child process, so the heap of this process keeps key 4 and can still
  // be deleted below. The empty pattern accepts whatever the child prints.
  EXPECT_DEATH(fh_replacekey(h, e, 5), "");
  fh_deleteheap(h);
}

TEST(FibHeap, DeletingAnInnerElementRemovesExactlyIt) {
  fibheap* h = fh_makekeyheap();
  std::vector<int> data(40);
  std::vector<fibheap_el*> el(40);
  for (int i = 0; i < 40; ++i) {
    data[i] = i;
    el[i] = fh_insertkey(h, i, &data[i]);
  }
  EXPECT_EQ(fh_extractmin(h), &data[0]);  // consolidates into trees
  // An element with both a parent and children.
  int inner = 1;
  while (inner < 40 && (el[inner]->fhe_p == nullptr || el[inner]->fhe_child == nullptr)) ++inner;
  // Element 0 has left the heap, so the search starts at 1. The 39 remaining elements cannot form
  // one binomial-sized tree, but the larger trees have inner nodes, and deleting one must neither
  // lose its children nor leave it under its parent.
  ASSERT_LT(inner, 40);
  EXPECT_EQ(fh_delete(h, el[inner]), &data[inner]);
  // 40 inserted, less one extracted and one deleted.
  EXPECT_EQ(h->fh_n, 38);
  std::vector<int> out;
  while (!fh_isempty(h)) out.push_back(*static_cast<int*>(fh_extractmin(h)));
  std::vector<int> expected;
  for (int i = 1; i < 40; ++i)
    if (i != inner) expected.push_back(i);
  EXPECT_EQ(out, expected);
  fh_deleteheap(h);
}

// No key lies below INT_MIN, so lowering the key cannot put e ahead of a, which ties with it and
// came first. The deletion must still take out e and return &b, not the datum of the current
// minimum.
TEST(FibHeap, DeletingAnElementWhoseKeyIsAlreadyTheSmallestInt) {
  fibheap* h = fh_makekeyheap();
  int a = 0, b = 1;
  fh_insertkey(h, INT_MIN, &a);
  fibheap_el* e = fh_insertkey(h, INT_MIN, &b);
  EXPECT_EQ(fh_delete(h, e), &b);
  EXPECT_EQ(fh_extractmin(h), &a);
  fh_deleteheap(h);
}

TEST(FibHeap, UnionHoldsBoth) {
  fibheap* a = fh_makekeyheap();
  fibheap* b = fh_makekeyheap();
  int d[4] = {0, 1, 2, 3};
  fh_insertkey(a, 5, &d[0]);
  fh_insertkey(a, 7, &d[1]);
  fh_insertkey(b, 2, &d[2]);
  fh_insertkey(b, 9, &d[3]);
  // The union takes over both heaps: from here on only u is used and deleted, not a or b.
  fibheap* u = fh_union(a, b);
  EXPECT_EQ(u->fh_n, 4);
  EXPECT_EQ(fh_extractmin(u), &d[2]);
  EXPECT_EQ(fh_extractmin(u), &d[0]);
  EXPECT_EQ(fh_extractmin(u), &d[1]);
  EXPECT_EQ(fh_extractmin(u), &d[3]);
  fh_deleteheap(u);

  fibheap* empty = fh_makekeyheap();
  fibheap* c = fh_makekeyheap();
  fh_insertkey(c, 1, &d[0]);
  fibheap* v = fh_union(empty, c);
  // Joining with an empty heap gives back the other heap itself, so handles and pointers into c
  // stay usable through v.
  EXPECT_EQ(v, c);
  EXPECT_EQ(fh_min(v), &d[0]);
  fh_deleteheap(fh_union(v, fh_makekeyheap()));
}

// The expected orders match the base-two logarithm of the inserted count, rounded up, with a lower
// bound of 8: 256 gives 8, 257 gives 9, and 1000, being under 1024, gives 10.
TEST(FibHeap, DegreeTableHasNineEntriesUpTo256Elements) {
  const struct {
    int inserted, order;
  } table[] = {{2, 8}, {256, 8}, {257, 9}, {1000, 10}};
  for (const auto& c : table) {
    fibheap* h = fh_makekeyheap();
    std::vector<int> d(c.inserted);
    for (int i = 0; i < c.inserted; ++i) fh_insertkey(h, i, &d[i]);
    fh_extractmin(h);  // the first consolidation sizes the table
    EXPECT_EQ(h->fh_Dl, c.order) << c.inserted;
    fh_deleteheap(h);
  }
}

TEST(FibHeap, ComparatorDecreaseWithALowerDatumReorders) {
  fibheap* h = fh_makeheap();
  fh_setcmp(h, by_value);
  std::vector<int> values = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  std::vector<fibheap_el*> el;
  for (int& v : values) el.push_back(fh_insert(h, &v));
  int first = 0;
  fibheap_el* zero = fh_insert(h, &first);
  EXPECT_EQ(fh_extractmin(h), &first);  // trees now
  (void)zero;
  int lower = 5;
  // The call returns the datum it replaces. The element that held 90 now holds 5, so it must
  // overtake 10 even if the extraction above left it deep in a tree.
  EXPECT_EQ(fh_replacedata(h, el[8], &lower), &values[8]);
  EXPECT_EQ(fh_extractmin(h), &lower);
  EXPECT_EQ(fh_extractmin(h), &values[0]);
  fh_deleteheap(h);
}

TEST(FibHeap, ComparatorReplacingADatumByItselfLeavesTheHeapAlone) {
  fibheap* h = fh_makeheap();
  fh_setcmp(h, by_value);
  std::vector<int> values = {10, 20, 30, 40, 50};
  std::vector<fibheap_el*> el;
  for (int& v : values) el.push_back(fh_insert(h, &v));
  int first = 0;
  fh_insert(h, &first);
  fh_extractmin(h);
  values[4] = 1;  // lowered outside the heap
  // Old and new datum are the same pointer, so they compare equal and nothing moves, although
  // values[4] now holds 1. A value changed in place needs fh_lowered, as in the last test.
  fh_replacedata(h, el[4], &values[4]);
  EXPECT_EQ(fh_min(h), &values[0]) << "the heap does not see the lowered value";
  fh_deleteheap(h);
}

TEST(FibHeap, ComparatorDeleteUsesTheNegativeInfinityDatum) {
  fibheap* h = fh_makeheap();
  fh_setcmp(h, by_value);
  int neginf = INT_MIN;
  // A comparator heap has no smallest key of its own, so it needs a datum that sorts before the
  // others. It must be set before fh_delete is called.
  fh_setneginf(h, &neginf);
  std::vector<int> values = {3, 1, 2};
  std::vector<fibheap_el*> el;
  for (int& v : values) el.push_back(fh_insert(h, &v));
  EXPECT_EQ(fh_delete(h, el[2]), &values[2]);
  EXPECT_EQ(fh_extractmin(h), &values[1]);
  EXPECT_EQ(fh_extractmin(h), &values[0]);
  EXPECT_TRUE(fh_isempty(h));
  fh_deleteheap(h);
}

// Many decreases with cascading cuts keep the order right.
TEST(FibHeap, RandomDecreasesKeepTheOrder) {
  fibheap* h = fh_makekeyheap();
  std::mt19937 random(3);
  const int n = 3000;
  std::vector<int> key(n), id(n);
  std::vector<fibheap_el*> el(n);
  for (int i = 0; i < n; ++i) {
    id[i] = i;
    key[i] = 1000000 + static_cast<int>(random() % 1000000);
    el[i] = fh_insertkey(h, key[i], &id[i]);
  }
  std::vector<bool> gone(n, false);
  int last = INT_MIN;
  for (int round = 0; round < n; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int i = static_cast<int>(random() % n);
      // The handle of an extracted element must not be used again.
      if (gone[i]) continue;
      // Bounding by last keeps new keys from undercutting what has already come out, so the
      // extracted keys must be nondecreasing. Elements still in the heap have keys of at least
      // last, so lower never exceeds key[i] and the abort on a key increase is not triggered.
      const int lower = std::max(last, key[i] - static_cast<int>(random() % 500000));
      key[i] = lower;
      fh_replacekey(h, el[i], lower);
    }
    const int i = *static_cast<int*>(fh_extractmin(h));
    gone[i] = true;
    EXPECT_GE(key[i], last);
    last = key[i];
  }
  EXPECT_TRUE(fh_isempty(h));
  fh_deleteheap(h);
}

// A comparator heap whose comparison reads values kept outside it, each
// lowered there and then moved by fh_lowered, orders exactly as an
// integer-key heap whose keys are replaced by the same values: the same
// elements come out in the same order, ties included.
TEST(FibHeap, LoweredOutsideValuesOrderAsReplacedKeys) {
  // Being static, it can be read by the lambda without a capture, and only a captureless lambda
  // converts to the plain function pointer that fh_setcmp is given here.
  static std::vector<int> value;  // read by the comparison
  const int n = 3000;
  value.assign(n, 0);
  std::vector<int> id(n);
  fibheap* keys = fh_makekeyheap();
  fibheap* cmp = fh_makeheap();
  fh_setcmp(cmp, [](void* a, void* b) {
    const int x = value[*static_cast<int*>(a)], y = value[*static_cast<int*>(b)];
    return x < y ? -1 : (x > y ? 1 : 0);
  });
  std::mt19937 random(11);
  std::vector<fibheap_el*> by_key(n), by_cmp(n);
  for (int i = 0; i < n; ++i) {
    id[i] = i;
    value[i] = 1000 + static_cast<int>(random() % 2000);  // many ties
    by_key[i] = fh_insertkey(keys, value[i], &id[i]);
    by_cmp[i] = fh_insert(cmp, &id[i]);
  }
  std::vector<bool> gone(n, false);
  int last = 0;
  for (int round = 0; round < n; ++round) {
    for (int k = 0; k < 4; ++k) {
      const int i = static_cast<int>(random() % n);
      const int lower = std::max(last, value[i] - static_cast<int>(random() % 800));
      if (gone[i] || lower == value[i]) continue;  // only strict decreases move
      // The value is lowered first because fh_lowered compares by reading it. Until that call the
      // heap's order is out of date for this element, so no other operation on cmp may come in
      // between.
      value[i] = lower;
      fh_replacekey(keys, by_key[i], value[i]);
      fh_lowered(cmp, by_cmp[i]);
    }
    const int i = *static_cast<int*>(fh_extractmin(keys));
    // A mismatch stops the test, since gone would then describe only one of the two heaps.
    ASSERT_EQ(*static_cast<int*>(fh_extractmin(cmp)), i) << "round " << round;
    ASSERT_GE(value[i], last);
    last = value[i];
    gone[i] = true;
  }
  EXPECT_TRUE(fh_isempty(keys));
  EXPECT_TRUE(fh_isempty(cmp));
  fh_deleteheap(keys);
  fh_deleteheap(cmp);
}

}  // namespace
