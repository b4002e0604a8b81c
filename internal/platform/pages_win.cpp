#include <new>

#include "internal/platform/pages.h"
#include "internal/platform/win32.h"

namespace tarvex::platform {

ZeroedPages::ZeroedPages(std::size_t bytes) : data_(nullptr), size_(bytes) {
  if (bytes == 0) return;
  void* p = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = p;
}

ZeroedPages::~ZeroedPages() {
  if (data_ != nullptr) VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace tarvex::platform
