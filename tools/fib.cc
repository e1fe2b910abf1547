#include "fib.h"

#include <climits>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

struct fibheap_block {
  fibheap_block* next;
  int size;  // elements
  // The elements follow in the slots after the one the header takes.
  fibheap_el* elements() {
    return reinterpret_cast<fibheap_el*>(reinterpret_cast<char*>(this) + sizeof(fibheap_el));
  }
};
static_assert(sizeof(fibheap_block) <= alignof(fibheap_el), "elements follow the block header");

namespace {

constexpr int kFirstBlock = 64;
constexpr int kLargestBlock = 1 << 15;  // 2 MiB of elements

fibheap* newheap(bool keys) {
  auto* h = static_cast<fibheap*>(std::calloc(1, sizeof(fibheap)));
  if (h == nullptr) return nullptr;
  h->fh_Dl = -1;
  h->fh_keys = keys ? 1 : 0;
  return h;
}

// < 0 when a precedes b, 0 on a tie, > 0 when a comes after b.
int compare(const fibheap* h, const fibheap_el* a, const fibheap_el* b) {
  if (h->fh_keys) return a->fhe_key < b->fhe_key ? -1 : (a->fhe_key > b->fhe_key ? 1 : 0);
  return h->fh_cmp_fnct(a->fhe_data, b->fhe_data);
}

// A cleared element from the heap's storage; null when memory is short.
fibheap_el* newelem(fibheap* h, int key, void* data) {
  fibheap_el* e = h->fh_free;
  if (e != nullptr) {
    h->fh_free = e->fhe_right;
  } else {
    if (h->fh_block_room == 0) {
      const int size = h->fh_blocks == nullptr ? kFirstBlock
                                                : std::min(2 * h->fh_blocks->size, kLargestBlock);
      void* raw = std::aligned_alloc(alignof(fibheap_el),
                                     sizeof(fibheap_el) * (static_cast<std::size_t>(size) + 1));
      if (raw == nullptr) return nullptr;
      auto* block = static_cast<fibheap_block*>(raw);
      block->next = h->fh_blocks;
      block->size = size;
      h->fh_blocks = block;
      h->fh_block_room = size;
    }
    e = h->fh_blocks->elements() + (h->fh_blocks->size - h->fh_block_room);
    --h->fh_block_room;
  }
  *e = fibheap_el{};
  e->fhe_left = e->fhe_right = e;
  e->fhe_key = key;
  e->fhe_data = data;
  return e;
}

// Returns an element that left the heap to its storage.
void freeelem(fibheap* h, fibheap_el* e) {
  e->fhe_right = h->fh_free;
  h->fh_free = e;
}

// Links b into a ring immediately to the right of a.
void insertafter(fibheap_el* a, fibheap_el* b) {
  b->fhe_right = a->fhe_right;
  b->fhe_left = a;
  a->fhe_right->fhe_left = b;
  a->fhe_right = b;
}

// Leaves x alone in its own ring.
void unlink(fibheap_el* x) {
  x->fhe_left->fhe_right = x->fhe_right;
  x->fhe_right->fhe_left = x->fhe_left;
  x->fhe_left = x->fhe_right = x;
}

void insertrootlist(fibheap* h, fibheap_el* x) {
  x->fhe_p = nullptr;
  if (h->fh_root == nullptr) {
    h->fh_root = x;
    x->fhe_left = x->fhe_right = x;
  } else {
    insertafter(h->fh_root, x);
  }
}


// Makes y the last child of x (just left of x's child pointer).
void heaplink(fibheap_el* x, fibheap_el* y) {
  fibheap_el* const first = x->fhe_child;
  if (first == nullptr) {
    x->fhe_child = y;
    y->fhe_left = y->fhe_right = y;
  } else {
    // Between the last child and the first: no read of either.
    fibheap_el* const last = x->fhe_lastchild;
    y->fhe_left = last;
    y->fhe_right = first;
    last->fhe_right = y;
    first->fhe_left = y;
  }
  x->fhe_lastchild = y;
  y->fhe_p = x;
  y->fhe_mark = 0;
  ++x->fhe_degree;
}

void cut(fibheap* h, fibheap_el* x, fibheap_el* y) {
  fibheap_el* const left = x->fhe_left;
  const bool first = y->fhe_child == x, last = y->fhe_lastchild == x;
  unlink(x);
  if (left == x) {
    y->fhe_child = y->fhe_lastchild = nullptr;
  } else if (first) {
    // The child pointer moves to x's left sibling; the last child is the
    // one left of it.
    y->fhe_child = left;
    y->fhe_lastchild = left->fhe_left;
  } else if (last) {
    y->fhe_lastchild = left;
  }
  --y->fhe_degree;
  insertrootlist(h, x);
  x->fhe_mark = 0;
}

void cascadingcut(fibheap* h, fibheap_el* y) {
  while (y->fhe_p != nullptr) {
    if (!y->fhe_mark) {
      y->fhe_mark = 1;
      return;
    }
    fibheap_el* z = y->fhe_p;
    cut(h, y, z);
    y = z;
  }
}

// Resizes the degree table to entries 0..order, clearing new entries.
void resizecons(fibheap* h, int order) {
  void* table = std::realloc(h->fh_cons, sizeof(fibheap_el*) * static_cast<std::size_t>(order + 1));
  if (table == nullptr) std::abort();
  h->fh_cons = static_cast<fibheap_el**>(table);
  for (int i = h->fh_Dl + 1; i <= order; ++i) h->fh_cons[i] = nullptr;
  h->fh_Dl = order;
}

void checkcons(fibheap* h) {
  if (h->fh_Dl != -1 && static_cast<std::int64_t>(h->fh_n) <= (std::int64_t{1} << h->fh_Dl)) return;
  int order = 0;  // floor(log2(count)) + 1, at least 8
  for (int n = h->fh_n; n > 1; n >>= 1) ++order;
  ++order;
  if (order < 8) order = 8;
  if (order != h->fh_Dl) resizecons(h, order);
}

// Merges a tree into the degree table: while the entry of its degree holds
// a tree, the one that comes after the other becomes its last child.
void consolidate_one(fibheap* h, fibheap_el* x) {
  int d = x->fhe_degree;
  // Degrees are bounded by log_phi(count), which can exceed the table sized
  // from log2(count) after many cuts: grow it rather than overrun.
  if (d > h->fh_Dl) resizecons(h, d);
  fibheap_el** a = h->fh_cons;
  while (a[d] != nullptr) {
    fibheap_el* y = a[d];
    if (compare(h, x, y) > 0) {
      fibheap_el* t = x;
      x = y;
      y = t;
    }
    heaplink(x, y);
    a[d] = nullptr;
    ++d;
    if (d > h->fh_Dl) {
      resizecons(h, d);
      a = h->fh_cons;
    }
  }
  a[d] = x;
}

// The consolidation after the minimum x has left. The roots are taken as
// the list would stand once x's children had been linked in, one by one,
// right of the root (so that, walking left, they follow the root's right
// neighbour in child-list order) and x unlinked: from x's left neighbour
// on, each followed by its left neighbour. A tree taken is relinked (as a
// child, or into the new root list) only after its links were read, and the
// trees not yet taken keep theirs, so the walk needs neither the children's
// moves nor any unlinking. Between consolidations every entry of the degree
// table is empty, and each consolidation leaves it so.
void fh_consolidate(fibheap* h, fibheap_el* x) {
  fibheap_el* const root = h->fh_root;
  fibheap_el* const root_right = root->fhe_right;
  fibheap_el* const child = x->fhe_child;
  // The left neighbour of e in the list as it would stand.
  auto left_of = [&](const fibheap_el* e) {
    if (child != nullptr) {
      if (e->fhe_p == x) return e->fhe_right == child ? root : e->fhe_right;
      if (e == root_right) return child;
    }
    return e->fhe_left;
  };
  fibheap_el* const first = left_of(x);
  h->fh_root = nullptr;
  h->fh_min = nullptr;
  if (first == x) return;  // x was the only element
  checkcons(h);
  fibheap_el* next = first;
  do {
    fibheap_el* e = next;
    next = left_of(e);
    if (next == x) next = first;
    consolidate_one(h, e);
  } while (next != first);
  fibheap_el** a = h->fh_cons;
  for (int i = 0; i <= h->fh_Dl; ++i) {
    fibheap_el* t = a[i];
    if (t == nullptr) continue;
    a[i] = nullptr;
    insertrootlist(h, t);
    if (h->fh_min == nullptr || compare(h, t, h->fh_min) < 0) h->fh_min = t;
  }
}

fibheap_el* insertel(fibheap* h, fibheap_el* x) {
  insertrootlist(h, x);
  if (h->fh_min == nullptr || compare(h, x, h->fh_min) < 0) h->fh_min = x;
  ++h->fh_n;
  return x;
}

fibheap_el* extractminel(fibheap* h) {
  fibheap_el* x = h->fh_min;
  if (x == nullptr) return nullptr;
  --h->fh_n;
  fh_consolidate(h, x);
  x->fhe_child = x->fhe_lastchild = nullptr;
  x->fhe_degree = 0;
  x->fhe_left = x->fhe_right = x;
  return x;
}

// After x's order was lowered: x leaves a parent it no longer comes after
// (with the cascading cut), and becomes the minimum unless it comes after
// it. `forced` does both whatever the comparison says, so that a deletion
// removes exactly this element even when its order already ties with the
// deletion's sentinel.
void moveup(fibheap* h, fibheap_el* x, bool forced) {
  fibheap_el* y = x->fhe_p;
  if (y != nullptr && (forced || compare(h, x, y) <= 0)) {
    cut(h, x, y);
    cascadingcut(h, y);
  }
  if (forced || compare(h, x, h->fh_min) <= 0) h->fh_min = x;
}

void* replace(fibheap* h, fibheap_el* x, int key, void* data, bool deleting) {
  const int okey = x->fhe_key;
  void* odata = x->fhe_data;
  int r = 0;
  if (!deleting) {
    r = h->fh_keys ? (key < okey ? -1 : (key > okey ? 1 : 0)) : h->fh_cmp_fnct(data, odata);
    if (r > 0) std::abort();  // the heap supports decreases only
  }
  x->fhe_key = key;
  x->fhe_data = data;
  if (!deleting && r == 0) return odata;
  moveup(h, x, deleting);
  return odata;
}

void freeheap(fibheap* h) {
  while (h->fh_blocks != nullptr) {
    fibheap_block* next = h->fh_blocks->next;
    std::free(h->fh_blocks);
    h->fh_blocks = next;
  }
  std::free(h->fh_cons);
  std::free(h);
}

// Moves b's element storage into a, whose elements b's now are. a's newest
// block stays first (its unused room is counted); b's unused room is left
// unused.
void takestorage(fibheap* a, fibheap* b) {
  if (b->fh_blocks == nullptr) return;
  fibheap_block* last = b->fh_blocks;
  while (last->next != nullptr) last = last->next;
  if (a->fh_blocks == nullptr) {
    a->fh_blocks = b->fh_blocks;
    a->fh_block_room = b->fh_block_room;
  } else {
    last->next = a->fh_blocks->next;
    a->fh_blocks->next = b->fh_blocks;
  }
  b->fh_blocks = nullptr;
  while (b->fh_free != nullptr) {
    fibheap_el* e = b->fh_free;
    b->fh_free = e->fhe_right;
    freeelem(a, e);
  }
}

}  // namespace

fibheap* fh_makeheap() { return newheap(false); }
fibheap* fh_makekeyheap() { return newheap(true); }

voidcmp fh_setcmp(fibheap* h, voidcmp fnct) {
  voidcmp old = h->fh_cmp_fnct;
  h->fh_cmp_fnct = fnct;
  return old;
}

void* fh_setneginf(fibheap* h, void* data) {
  void* old = h->fh_neginf;
  h->fh_neginf = data;
  return old;
}

bool fh_isempty(const fibheap* h) { return h->fh_n == 0; }

int fh_minkey(const fibheap* h) { return h->fh_min == nullptr ? INT_MIN : h->fh_min->fhe_key; }

void* fh_min(const fibheap* h) { return h->fh_min == nullptr ? nullptr : h->fh_min->fhe_data; }

fibheap_el* fh_insert(fibheap* h, void* data) {
  fibheap_el* x = newelem(h, 0, data);
  return x == nullptr ? nullptr : insertel(h, x);
}

fibheap_el* fh_insertkey(fibheap* h, int key, void* data) {
  fibheap_el* x = newelem(h, key, data);
  return x == nullptr ? nullptr : insertel(h, x);
}

void* fh_extractmin(fibheap* h) {
  fibheap_el* x = extractminel(h);
  if (x == nullptr) return nullptr;
  void* data = x->fhe_data;
  freeelem(h, x);
  return data;
}

void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data) {
  return replace(h, x, key, data, false);
}

void* fh_replacedata(fibheap* h, fibheap_el* x, void* data) {
  return replace(h, x, x->fhe_key, data, false);
}

int fh_replacekey(fibheap* h, fibheap_el* x, int key) {
  const int okey = x->fhe_key;
  replace(h, x, key, x->fhe_data, false);
  return okey;
}

void fh_lowered(fibheap* h, fibheap_el* x) { moveup(h, x, false); }

void* fh_delete(fibheap* h, fibheap_el* x) {
  void* odata = h->fh_keys ? replace(h, x, INT_MIN, x->fhe_data, true)
                           : replace(h, x, x->fhe_key, h->fh_neginf, true);
  freeelem(h, extractminel(h));
  return odata;
}

fibheap* fh_union(fibheap* a, fibheap* b) {
  if (a->fh_root == nullptr) {
    freeheap(a);
    return b;
  }
  if (b->fh_root == nullptr) {
    freeheap(b);
    return a;
  }
  fibheap_el* ar = a->fh_root;
  fibheap_el* br = b->fh_root;
  fibheap_el* arl = ar->fhe_left;
  fibheap_el* brl = br->fhe_left;
  takestorage(a, b);
  arl->fhe_right = br;
  br->fhe_left = arl;
  brl->fhe_right = ar;
  ar->fhe_left = brl;
  a->fh_n += b->fh_n;
  if (compare(a, b->fh_min, a->fh_min) < 0) a->fh_min = b->fh_min;
  freeheap(b);
  return a;
}

void fh_deleteheap(fibheap* h) {
  while (h->fh_min != nullptr) freeelem(h, extractminel(h));
  h->fh_cmp_fnct = nullptr;
  h->fh_neginf = nullptr;
  freeheap(h);
}
