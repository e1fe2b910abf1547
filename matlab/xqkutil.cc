/*
 * Manages raw byte storage for elements of one fixed size and builds a queue on top of it.
 * Appending first makes sure there is room, growing through realloc, and then copies the bytes in
 * at slot size; pointers into the storage are therefore stale after growth. The queue appends to
 * its list and pops by advancing start, so popped slots stay occupied until the live elements are
 * moved to the front. That works only while the list's size equals end + 1, which the queue
 * functions restore after each change.
 */
#include "xqkutil.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xqkstd.h"

namespace {

char* slot(const ElementList* list, int index) {
  // Widening before the multiplication keeps large offsets from overflowing an int.
  return list->storage + static_cast<std::size_t>(index) * list->elementSize;
}

// Resizes storage to newCapacity elements, keeping its content.
void resize(ElementList* list, int newCapacity, const char* name) {
  // Zero is handled apart because realloc with a size of 0 does not behave the same everywhere.
  if (newCapacity == 0) {
    std::free(list->storage);
    list->storage = nullptr;
  } else {
    const std::size_t bytes = static_cast<std::size_t>(newCapacity) * list->elementSize;
    // The result goes to a separate pointer so that the list still owns its old block if realloc
    // fails.
    char* grown = static_cast<char*>(std::realloc(list->storage, bytes));
    if (grown == nullptr) xqkError(name);
    list->storage = grown;
  }
  list->capacity = newCapacity;
}

// Grows the list by max(capacityIncrement, atLeast) elements.
void grow(ElementList* list, int atLeast) {
  // The growth is added to capacity, not size, so atLeast more elements fit however full the list
  // is. With capacity 100, increment 100 and atLeast 250, the new capacity is 350.
  const std::int64_t wanted =
      std::int64_t{list->capacity} + std::max(list->capacityIncrement, atLeast);
  if (wanted > INT_MAX) xqkError("xqkList(): capacity exceeds the int range!");
  resize(list, static_cast<int>(wanted), "reallocation failure in xqkList()");
}

void ensureRoomForOne(ElementList* list) {
  if (list->size >= list->capacity) grow(list, 1);
}

}  // namespace

ElementList* xqkList2(int elementSize, int capacity, int capacityIncrement) {
  if (elementSize <= 0) xqkError("xqkList(): elementSize must be a postive integer!");
  if (capacity < 0) xqkError("xqkList(): capacity must not be negative!");
  if (capacityIncrement < 1) xqkError("xqkList(): capacityIncrement must be a positive integer!");
  auto* list = static_cast<ElementList*>(std::malloc(sizeof(ElementList)));
  if (list == nullptr) xqkError("allocation failure in xqkList()");
  *list = ElementList{elementSize, 0, nullptr, 0, capacityIncrement};
  if (capacity > 0) {
    try {
      resize(list, capacity, "allocation failure in xqkList()");
    } catch (...) {
      // Only the list struct exists at this point, and the caller will never receive it.
      std::free(list);
      throw;
    }
  }
  return list;
}

ElementList* xqkList(int elementSize) { return xqkList2(elementSize, 0, 100); }

ElementList* xqkList1(int elementSize, int capacity) {
  return xqkList2(elementSize, capacity, 100);
}

// Takes the size first and the element size second, the reverse of xqkList1. The elements start as
// zero bytes and count as in use, so a later add goes after them.
ElementList* xqkListOfSize(int size, int elementSize) {
  if (size < 0) xqkError("xqkListOfSize(): size must not be negative!");
  ElementList* list = xqkList2(elementSize, size, 100);
  list->size = size;
  if (size > 0) std::memset(list->storage, 0, static_cast<std::size_t>(size) * elementSize);
  return list;
}

// Returns the new size, so the element just added is at that value minus one. The element must not
// lie in this list's own storage, which growing may move before the copy.
int xqkListAddElement(ElementList* list, const void* element) {
  ensureRoomForOne(list);
  std::memcpy(slot(list, list->size), element, list->elementSize);
  return ++list->size;
}

// Copies elementSize bytes from an int, so the list must have been made for elements of
// sizeof(int).
int xqkListAddInt(ElementList* list, int value) { return xqkListAddElement(list, &value); }

void xqkListAddArray(ElementList* list, const void* elements, int n) {
  if (n < 0) xqkError("xqkListAddArray(): count must not be negative!");
  if (n == 0) return;
  // The sum is taken in 64 bits; grow then refuses anything beyond INT_MAX, so the int addition to
  // size below cannot overflow.
  if (std::int64_t{list->size} + n > list->capacity) grow(list, n);
  std::memcpy(slot(list, list->size), elements, static_cast<std::size_t>(n) * list->elementSize);
  list->size += n;
}

int xqkListInsertElementAt(ElementList* list, int index, const void* element) {
  if (index < 0 || index > list->size - 1) return -1;
  // Room comes before any slot address is taken, since growing can move the storage.
  ensureRoomForOne(list);
  // Shifts the tail up by one: with size 5 and index 2, elements 2 to 4 move to 3 to 5. The
  // regions overlap, hence memmove.
  std::memmove(slot(list, index + 1), slot(list, index),
               static_cast<std::size_t>(list->size - index) * list->elementSize);
  std::memcpy(slot(list, index), element, list->elementSize);
  ++list->size;
  return 0;
}

int xqkListRemoveElementAt(ElementList* list, int index) {
  if (index < 0 || index > list->size - 1) return -1;
  // Closes the gap: with size 5 and index 2, elements 3 and 4 move down. For the last index
  // nothing is copied.
  std::memmove(slot(list, index), slot(list, index + 1),
               static_cast<std::size_t>(list->size - index - 1) * list->elementSize);
  --list->size;
  return 0;
}

int xqkListSetElementAt(ElementList* list, int index, const void* element) {
  if (index < 0 || index > list->size - 1) return -1;
  std::memcpy(slot(list, index), element, list->elementSize);
  return 0;
}

int xqkListElementAt(const ElementList* list, int index, void* destination) {
  if (index < 0 || index > list->size - 1) return -1;
  std::memcpy(destination, slot(list, index), list->elementSize);
  return 0;
}

// Keeps the storage and capacity for reuse; xqkListTrim gives the memory back.
void xqkListRemoveAllElements(ElementList* list) { list->size = 0; }

// An empty list loses its storage altogether, and the next add allocates it again.
void xqkListTrim(ElementList* list) {
  resize(list, list->size, "reallocation failure in xqkListTrim()");
}

void xqkListDelete(ElementList* list) {
  if (list == nullptr) return;
  std::free(list->storage);
  std::free(list);
}

void xqkListInfo(const ElementList* list) {
  std::printf("         elementSize = %d\n", list->elementSize);
  std::printf("                size = %d\n", list->size);
  std::printf("            capacity = %d\n", list->capacity);
  std::printf("   capacityIncrement = %d\n", list->capacityIncrement);
  std::printf("\n");
}

ElementQueue* xqkQueue2(int elementSize, int capacity, int capacityIncrement) {
  ElementList* list = xqkList2(elementSize, capacity, capacityIncrement);
  auto* queue = static_cast<ElementQueue*>(std::malloc(sizeof(ElementQueue)));
  if (queue == nullptr) {
    // The list is not yet owned by a queue, so it is freed before the error is raised.
    xqkListDelete(list);
    xqkError("allocation failure in xqkQueue()");
  }
  *queue = ElementQueue{0, -1, list};
  return queue;
}

ElementQueue* xqkQueue(int elementSize) { return xqkQueue2(elementSize, 0, 100); }

ElementQueue* xqkQueue1(int elementSize, int capacity) {
  return xqkQueue2(elementSize, capacity, 100);
}

namespace {

// A full list with less than half of it live is compacted instead of grown.
void makeRoomForPush(ElementQueue* queue) {
  const int capacity = queue->list->capacity;
  // With capacity 100 and end 99, start 60 leaves 40 live elements and the queue is compacted;
  // start 50 leaves 50 and the list grows instead. Compacting thus frees over half the slots,
  // which spreads the copying over many pushes.
  if (queue->end >= capacity - 1 && 2 * (std::int64_t{queue->end} - queue->start + 1) < capacity)
    xqkQueueMoveToFront(queue);
}

}  // namespace

// The returned size is that of the list and includes popped slots still in front of start. The end
// index moves only after the add, so a failed add leaves the queue as it was.
int xqkQueuePush(ElementQueue* queue, const void* element) {
  makeRoomForPush(queue);
  const int size = xqkListAddElement(queue->list, element);
  ++queue->end;
  return size;
}

void xqkQueuePushArray(ElementQueue* queue, const void* elements, int n) {
  makeRoomForPush(queue);
  xqkListAddArray(queue->list, elements, n);
  queue->end += n;
}

int xqkQueuePop(ElementQueue* queue, void* destination) {
  if (queue->start == queue->end + 1) return 0;
  std::memcpy(destination, slot(queue->list, queue->start), queue->list->elementSize);
  // The list's size is left alone, because the next push must still land at end + 1.
  ++queue->start;
  return 1;
}

void xqkQueueMoveToFront(ElementQueue* queue) {
  const int live = queue->end - queue->start + 1;
  if (queue->start > 0 && live > 0)
    std::memmove(slot(queue->list, 0), slot(queue->list, queue->start),
                 static_cast<std::size_t>(live) * queue->list->elementSize);
  // An empty queue has start = end + 1, so this gives end = -1, the state of a new queue.
  queue->end -= queue->start;
  queue->start = 0;
  xqkQueueEnsureSize(queue);
}

// Yields end + 1 only while start is 0, which xqkQueueMoveToFront arranges before calling it.
void xqkQueueEnsureSize(ElementQueue* queue) {
  queue->list->size = queue->end - queue->start + 1;
}

void xqkQueueRemoveAllElements(ElementQueue* queue) {
  queue->start = 0;
  queue->end = -1;
  queue->list->size = 0;
}

void* xqkQueueToArray(const ElementQueue* queue) {
  const int live = queue->end - queue->start + 1;
  if (live <= 0) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(live) * queue->list->elementSize;
  void* copy = std::malloc(bytes);
  if (copy == nullptr) xqkError("allocation failure in xqkQueueToArray()");
  std::memcpy(copy, slot(queue->list, queue->start), bytes);
  return copy;
}

void xqkQueueTrim(ElementQueue* queue) {
  // Trimming cuts the storage after the last used slot, so the popped slots at the front must be
  // closed up first.
  xqkQueueMoveToFront(queue);
  xqkListTrim(queue->list);
}

void xqkQueueDelete(ElementQueue* queue) {
  if (queue == nullptr) return;
  xqkListDelete(queue->list);
  std::free(queue);
}

void xqkQueueInfo(const ElementQueue* queue) {
  std::printf("               start = %d\n", queue->start);
  std::printf("               end   = %d\n", queue->end);
  xqkListInfo(queue->list);
}

void xqkStackPop(ElementList* list, void* destination) {
  // Decrementing first makes size the index of the last element: from size 3, slot 2 is copied.
  --list->size;
  std::memcpy(destination, slot(list, list->size), list->elementSize);
}
