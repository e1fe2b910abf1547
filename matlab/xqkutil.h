// Growable lists of fixed-size elements (copied in and out by value), a
// first-in-first-out queue on such a list, and stack removal from a list.
// Construction failures and failed growth raise XqkError (see xqkstd.h).
#pragma once

struct ElementList {
  int elementSize;        // bytes of one element, > 0
  int size;               // elements in use: slots 0 … size − 1
  char* storage;          // capacity elements back to back; null while capacity is 0
  int capacity;           // elements storage holds
  int capacityIncrement;  // elements added when the list grows, ≥ 1
};

// The queue is empty when start == end + 1; the list's size is end + 1.
struct ElementQueue {
  int start;          // slot of the oldest element
  int end;            // slot of the newest element
  ElementList* list;  // owned
};

ElementList* xqkList2(int elementSize, int capacity, int capacityIncrement);
ElementList* xqkList(int elementSize);
ElementList* xqkList1(int elementSize, int capacity);
ElementList* xqkListOfSize(int size, int elementSize);
int xqkListAddElement(ElementList* list, const void* element);
int xqkListAddInt(ElementList* list, int value);
void xqkListAddArray(ElementList* list, const void* elements, int n);
// The positional operations return 0, or −1 for an index outside 0 … size − 1
// (insertion included: it cannot append) and leave the list unchanged then.
int xqkListInsertElementAt(ElementList* list, int index, const void* element);
int xqkListRemoveElementAt(ElementList* list, int index);
int xqkListSetElementAt(ElementList* list, int index, const void* element);
int xqkListElementAt(const ElementList* list, int index, void* destination);
void xqkListRemoveAllElements(ElementList* list);
void xqkListTrim(ElementList* list);
void xqkListDelete(ElementList* list);
void xqkListInfo(const ElementList* list);

ElementQueue* xqkQueue2(int elementSize, int capacity, int capacityIncrement);
ElementQueue* xqkQueue(int elementSize);
ElementQueue* xqkQueue1(int elementSize, int capacity);
int xqkQueuePush(ElementQueue* queue, const void* element);
void xqkQueuePushArray(ElementQueue* queue, const void* elements, int n);
// 1 with the oldest element copied into destination, 0 when empty.
int xqkQueuePop(ElementQueue* queue, void* destination);
void xqkQueueMoveToFront(ElementQueue* queue);
void xqkQueueEnsureSize(ElementQueue* queue);
void xqkQueueRemoveAllElements(ElementQueue* queue);
// A new malloc'd block with the live elements in order (the caller frees it),
// or null when the queue is empty.
void* xqkQueueToArray(const ElementQueue* queue);
void xqkQueueTrim(ElementQueue* queue);
void xqkQueueDelete(ElementQueue* queue);
void xqkQueueInfo(const ElementQueue* queue);

// Copies the last element into destination and removes it; the list must not
// be empty.
void xqkStackPop(ElementList* list, void* destination);
