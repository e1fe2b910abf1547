// Fibonacci heap: a mergeable priority queue with constant-time insertion
// and key decrease and amortised logarithmic extraction of the minimum.
//
// A heap is created either ordered by an int key per element
// (fh_makekeyheap) or by a caller's comparison of the elements' data
// (fh_makeheap + fh_setcmp). The heap never owns or frees the data it holds.
// An element returned by an insertion is the caller's handle until the
// element leaves the heap.
#ifndef VQX_TOOLS_FIB_H
#define VQX_TOOLS_FIB_H

typedef int (*voidcmp)(void*, void*);

// One line of 64 bytes per element: a heap of many elements is walked in an
// order close to random, and an element split over two lines costs two
// misses.
struct alignas(64) fibheap_el {
  int fhe_degree;  // number of children
  int fhe_mark;    // lost a child since it last became a child
  fibheap_el* fhe_p;
  fibheap_el* fhe_child;
  fibheap_el* fhe_lastchild;  // fhe_child's left neighbour, kept to spare a read
  fibheap_el* fhe_left;
  fibheap_el* fhe_right;
  int fhe_key;  // the order of an integer-key heap
  void* fhe_data;
};

struct fibheap_block;

struct fibheap {
  voidcmp fh_cmp_fnct;
  int fh_n;
  int fh_Dl;  // order of the degree table; -1 until the first consolidation
  fibheap_el** fh_cons;
  fibheap_el* fh_min;
  fibheap_el* fh_root;
  void* fh_neginf;
  unsigned fh_keys : 1;  // 1: integer-key heap
  // The heap's own element storage: blocks that grow in size, and the
  // elements that left the heap, reused first (the most recent first, so
  // the live elements stay close together).
  fibheap_block* fh_blocks;
  int fh_block_room;  // elements still unused in the newest block
  fibheap_el* fh_free;
};

fibheap* fh_makeheap();
fibheap* fh_makekeyheap();
voidcmp fh_setcmp(fibheap* h, voidcmp fnct);
void* fh_setneginf(fibheap* h, void* data);
bool fh_isempty(const fibheap* h);
int fh_minkey(const fibheap* h);
void* fh_min(const fibheap* h);
fibheap_el* fh_insert(fibheap* h, void* data);
fibheap_el* fh_insertkey(fibheap* h, int key, void* data);
void* fh_extractmin(fibheap* h);
// Lower (or keep) an element's order; an increase aborts the process.
void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data);
void* fh_replacedata(fibheap* h, fibheap_el* x, void* data);
int fh_replacekey(fibheap* h, fibheap_el* x, int key);
// The caller has lowered (or kept) a value that its comparison reads for x's
// datum: x moves as a replacement moves it, without the replacement's test
// of the new datum against the old (which, the datum being the same, finds
// them equal and would leave x where it stands).
void fh_lowered(fibheap* h, fibheap_el* x);
void* fh_delete(fibheap* h, fibheap_el* x);
// One heap holding both; the other heap record is freed.
fibheap* fh_union(fibheap* a, fibheap* b);
void fh_deleteheap(fibheap* h);

#endif
