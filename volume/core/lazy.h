// Cache of derived properties: an owner derives from lazymanager and holds one
// lazy<T, S> per property, bound to a calculator. A property is computed on its
// first read and again only after the owner has changed; a change costs the owner
// one store (set_cache_fresh(false)), the sweep over the entries is deferred to the
// next read.
#ifndef VQX_VOLUME_CORE_LAZY_H
#define VQX_VOLUME_CORE_LAZY_H

#include <cstddef>
#include <map>

namespace LAZY {

class lazymanager {
 public:
  lazymanager();

  // Marks every entry stale; only the reads of lazy call it.
  void invalidate_whole_cache() const;
  // Takes over the source's flag, next tag and (unless it is this object) its map.
  void copylazymanager(const lazymanager& source);

  unsigned int take_tag() const;
  bool cache_is_fresh() const { return cache_fresh; }
  // Every modifying operation of an owner calls this with false.
  void set_cache_fresh(bool fresh) const { cache_fresh = fresh; }
  // A tag without entry is inserted as stale.
  bool entry_is_valid(unsigned int tag) const;
  void set_entry_valid(unsigned int tag, bool valid) const;
  // Drops the entry of a tag that no property uses any more.
  void forget_entry(unsigned int tag) const;
  // Number of tags the map holds.
  std::size_t entry_count() const { return tag_valid.size(); }

 private:
  mutable bool cache_fresh;
  mutable std::map<unsigned int, bool> tag_valid;
  mutable unsigned int next_tag;
};

// Reports a read of a property that was never bound and ends the process.
[[noreturn]] void unbound_read();

template <class T, class S>
class lazy {
 public:
  using calculator_type = T (*)(const S&);

  lazy() : stored(), tag(0), owner(nullptr), calculator(nullptr) {}
  // A lazy belongs to its owner: copying it member by member would leave it
  // pointing at the source, so owners copy with copy_from.
  lazy(const lazy&) = delete;
  lazy& operator=(const lazy&) = delete;

  // Binds to an owner and a calculator under a new tag, stale. A re-binding to the
  // same owner drops the entry of the tag it had, so re-initialising an owner does
  // not grow its map.
  void bind(const S* o, calculator_type calc) {
    if (tag != 0 && owner == o) o->forget_entry(tag);
    owner = o;
    calculator = calc;
    tag = o->take_tag();
    o->set_entry_valid(tag, false);
  }

  // Takes the source's value, tag and calculator, for a new owner whose map was
  // copied from the source's owner.
  void copy_from(const lazy& source, const S* new_owner) {
    stored = source.stored;
    tag = source.tag;
    calculator = source.calculator;
    owner = new_owner;
  }

  const T& value() const {
    prepare();
    if (owner->entry_is_valid(tag)) return stored;
    stored = calculator(*owner);
    owner->set_entry_valid(tag, true);
    return stored;
  }

  T& force_recalculation() const {
    prepare();
    stored = calculator(*owner);
    owner->set_entry_valid(tag, true);
    return stored;
  }

  // Marks this property stale in its owner's map (nothing when unbound).
  void set_stale() const {
    if (owner != nullptr && tag != 0) owner->set_entry_valid(tag, false);
  }

 private:
  void prepare() const {
    if (owner == nullptr || tag == 0) unbound_read();
    if (!owner->cache_is_fresh()) {
      owner->invalidate_whole_cache();
      owner->set_cache_fresh(true);
    }
  }

  mutable T stored;
  unsigned int tag;
  const S* owner;
  calculator_type calculator;
};

}  // namespace LAZY

#endif
