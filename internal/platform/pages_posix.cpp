#include <sys/mman.h>

#include <new>

#include "internal/platform/pages.h"

namespace tarvex::platform {

ZeroedPages::ZeroedPages(std::size_t bytes) : data_(nullptr), size_(bytes) {
  if (bytes == 0) return;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
}

ZeroedPages::~ZeroedPages() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace tarvex::platform
