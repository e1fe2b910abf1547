/*
 * Stores a binary min-heap in an ElementList, where the children of position k sit at 2k and 2k +
 * 1. A change writes or moves a record into one slot and then sifts it up or down; the sift shifts
 * the records in its way and reports each new position through ref. Functions fetch the record
 * pointer from the list themselves and do not keep it, because adding an element can move the
 * storage.
 */
#include "xheap.h"

#include <climits>

#include "xqkstd.h"

namespace {

constexpr int kIncrement = 1000;

HeapEntry* records(const ElementList* heap) {
  return reinterpret_cast<HeapEntry*>(heap->storage);
}

// Puts record r at position k and tells its owner.
void place(HeapEntry* at, int k, const HeapEntry& r) {
  at[k] = r;
  if (r.ref != nullptr) *r.ref = k;
}

ElementList* withSentinel(int capacity) {
  ElementList* heap = xqkList2(sizeof(HeapEntry), capacity, kIncrement);
  const HeapEntry sentinel{1e-34f, 0.0f, 0.0f, 0.0f, nullptr};
  // No caller holds the list yet, so a failed add has to free it here.
  try {
    xqkListAddElement(heap, &sentinel);
  } catch (...) {
    xqkListDelete(heap);
    throw;
  }
  return heap;
}

// Moves the record now at k up or down to its place.
void settle(int k, ElementList* heap) {
  const HeapEntry* at = records(heap);
  // A record brought in from the end of the heap may come from another branch, so it can be
  // smaller than its new parent as well as larger than its children.
  if (k / 2 > 0 && at[k].value < at[k / 2].value)
    xhUpHeap(k, heap);
  else
    xhDownHeap(k, heap);
}

}  // namespace

ElementList* xhInitEmpty() { return withSentinel(0); }

ElementList* xhInit(const HeapEntry* entries, int n) {
  if (n < 0) xqkError("xhInit(): the record count must not be negative!");
  // Without this test n + 1 below would overflow.
  if (n == INT_MAX) xqkError("xhInit(): too many records!");
  ElementList* heap = withSentinel(n + 1);
  try {
    xqkListAddArray(heap, entries, n);
  } catch (...) {
    xqkListDelete(heap);
    throw;
  }
  HeapEntry* at = records(heap);
  // Sets every ref up front, because the pass below starts at n / 2 and need not touch the leaves.
  for (int k = 1; k <= n; ++k) place(at, k, at[k]);
  // Positions above n / 2 have no children. Going backwards puts both subtrees of k in order
  // before k sinks: for n = 5 it handles 2, then 1.
  for (int k = n / 2; k >= 1; --k) xhDownHeap(k, heap);
  return heap;
}

int xhSize(const ElementList* heap) { return heap->size - 1; }

void xhInsert(int* ref, ElementList* heap, float value, float x, float y, float z) {
  const HeapEntry entry{value, x, y, z, ref};
  xqkListAddElement(heap, &entry);
  xhUpHeap(xhSize(heap), heap);
}

HeapEntry xhRemove(ElementList* heap) {
  HeapEntry* at = records(heap);
  const int n = xhSize(heap);
  if (n < 1) xqkError("xhRemove(): the heap is empty");
  const HeapEntry top = at[1];
  // Shrinks first so that xhDownHeap leaves slot n out; the record there can still be copied to
  // the root.
  --heap->size;
  if (n > 1) {
    at[1] = at[n];
    xhDownHeap(1, heap);
  }
  return top;
}

HeapEntry xhChangeValue(int k, ElementList* heap, float value) {
  HeapEntry* at = records(heap);
  const HeapEntry old = at[k];
  if (value == old.value) return old;
  at[k].value = value;
  if (value < old.value)
    xhUpHeap(k, heap);
  else
    xhDownHeap(k, heap);
  return old;
}

HeapEntry xhChange(int k, int* ref, ElementList* heap, float value, float x, float y, float z) {
  HeapEntry* at = records(heap);
  const HeapEntry old = at[k];
  if (value == old.value) return old;
  at[k] = HeapEntry{value, x, y, z, ref};
  if (value < old.value)
    xhUpHeap(k, heap);
  else
    xhDownHeap(k, heap);
  return old;
}

HeapEntry xhDelete(int k, ElementList* heap) {
  HeapEntry* at = records(heap);
  const int n = xhSize(heap);
  const HeapEntry old = at[k];
  --heap->size;
  if (k != n) {
    at[k] = at[n];
    settle(k, heap);
  }
  return old;
}

HeapEntry xhReplace(int* ref, ElementList* heap, float value, float x, float y, float z) {
  const HeapEntry entry{value, x, y, z, ref};
  HeapEntry* at = records(heap);
  // The negated test also turns away a NaN value.
  if (xhSize(heap) == 0 || !(value < at[1].value)) return entry;
  const HeapEntry old = at[1];
  at[1] = entry;
  xhDownHeap(1, heap);
  return old;
}

HeapEntry xhGet(int k, const ElementList* heap) {
  HeapEntry entry;
  if (xqkListElementAt(heap, k, &entry) != 0) xqkError("xhGet(): position outside the heap");
  return entry;
}

void xhDestroy(ElementList* heap) { xqkListDelete(heap); }

int xhUpHeap(int k, ElementList* heap) {
  HeapEntry* at = records(heap);
  const HeapEntry moving = at[k];
  // Larger parents slide down one level while the moving record is held aside. The loop ends at
  // position 1, so the sentinel's value is never compared.
  while (k / 2 > 0 && moving.value < at[k / 2].value) {
    place(at, k, at[k / 2]);
    k /= 2;
  }
  place(at, k, moving);
  return k;
}

int xhDownHeap(int k, ElementList* heap) {
  HeapEntry* at = records(heap);
  const int n = xhSize(heap);
  const HeapEntry moving = at[k];
  while (k <= n / 2) {
    int c = 2 * k;
    // For n = 4 and k = 2, c is 4 and has no right sibling; c < n keeps slot 5 from being read.
    if (c < n && at[c].value > at[c + 1].value) ++c;
    if (moving.value <= at[c].value) break;
    place(at, k, at[c]);
    k = c;
  }
  place(at, k, moving);
  return k;
}
