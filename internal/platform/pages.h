// Memory taken from the system in whole pages rather than from the heap.
#pragma once

#include <cstddef>

namespace tarvex::platform {

// A block of memory that reads as zeros until written. The system provides
// each page only when it is first written, so a large table that is mostly
// empty holds only the pages in use, and making it costs no pass over it.
// Runs out of memory as operator new does: with std::bad_alloc.
class ZeroedPages {
 public:
  explicit ZeroedPages(std::size_t bytes);
  ~ZeroedPages();
  ZeroedPages(const ZeroedPages&) = delete;
  ZeroedPages& operator=(const ZeroedPages&) = delete;

  void* Data() const { return data_; }
  std::size_t Size() const { return size_; }

 private:
  void* data_;
  std::size_t size_;
};

}  // namespace tarvex::platform
