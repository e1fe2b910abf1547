/*
 * Keeps the validity flags that reads of lazy consult. After an owner changes, the next read
 * clears the flags, then recomputes its own property and marks it valid. The methods are const
 * over mutable state, so reading a const owner can refresh its cache.
 */
#include "core/lazy.h"

#include <cstdlib>
#include <iostream>

namespace LAZY {

// Tags start at 1 because lazy treats tag 0 as unbound.
lazymanager::lazymanager() : cache_fresh(false), tag_valid(), next_tag(1) {}

void lazymanager::invalidate_whole_cache() const {
  for (auto& entry : tag_valid) entry.second = false;
}

void lazymanager::copylazymanager(const lazymanager& source) {
  cache_fresh = source.cache_fresh;
  next_tag = source.next_tag;
  if (&source != this) tag_valid = source.tag_valid;
}

unsigned int lazymanager::take_tag() const { return next_tag++; }

bool lazymanager::entry_is_valid(unsigned int tag) const { return tag_valid[tag]; }

void lazymanager::set_entry_valid(unsigned int tag, bool valid) const { tag_valid[tag] = valid; }

void lazymanager::forget_entry(unsigned int tag) const { tag_valid.erase(tag); }

void unbound_read() {
  std::cerr << "Error: uninitialized lazy evaluation class" << std::endl;
  std::exit(-1);
}

}  // namespace LAZY
