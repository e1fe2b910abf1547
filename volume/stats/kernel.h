// The handle of a sampled interpolation kernel that every volume carries. Kernels
// are stored once for the whole program; a handle only points at a stored kernel
// and never owns it, so copies of a handle share the storage.
#ifndef VQX_VOLUME_STATS_KERNEL_H
#define VQX_VOLUME_STATS_KERNEL_H

namespace NUMARIS {

class kernelstorage;

class kernel {
 public:
  kernel() : storage(nullptr) {}
  kernel(const kernel&) = default;
  kernel& operator=(const kernel&) = default;
  virtual ~kernel() = default;

 private:
  kernelstorage* storage;
};

}  // namespace NUMARIS

#endif
