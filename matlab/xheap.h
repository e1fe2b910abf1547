// Indexed min-heap of HeapEntry records keyed by value. Every record carries a
// reference to an int owned by the caller that the heap keeps equal to the
// record's 1-based position, so the caller can find the record again.
// The records live in an ElementList: slot 0 is a sentinel, slots 1 … n the heap.
#pragma once

#include "xqkutil.h"

struct HeapEntry {
  float value;
  float x, y, z;  // payload
  int* ref;       // set to the record's position whenever the heap places it
};

ElementList* xhInitEmpty();
// A heap of copies of the n records, each ref target set to its position.
ElementList* xhInit(const HeapEntry* records, int n);
int xhSize(const ElementList* heap);
void xhInsert(int* ref, ElementList* heap, float value, float x, float y, float z);
// Removes and returns the minimum (XqkError when the heap is empty). The removed
// record's ref target is left as it was.
HeapEntry xhRemove(ElementList* heap);
// Positions k lie in 1 … xhSize(heap). Each returns the record at k as it was.
HeapEntry xhChangeValue(int k, ElementList* heap, float value);
// Replaces the whole record when value differs from its value (a NaN always
// differs); an equal value leaves the record, payload included, unchanged.
HeapEntry xhChange(int k, int* ref, ElementList* heap, float value, float x, float y, float z);
HeapEntry xhDelete(int k, ElementList* heap);
// When value is below the minimum's, the new record replaces the minimum and
// the old minimum is returned; otherwise the heap is unchanged and the new
// record itself is returned.
HeapEntry xhReplace(int* ref, ElementList* heap, float value, float x, float y, float z);
// A copy of the record at position k (0 gives the sentinel).
HeapEntry xhGet(int k, const ElementList* heap);
void xhDestroy(ElementList* heap);
int xhUpHeap(int k, ElementList* heap);
int xhDownHeap(int k, ElementList* heap);
