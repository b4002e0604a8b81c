// GCC's basic-block hook (-fsanitize-coverage=trace-pc) as AFL++'s edge
// coverage: each call marks the edge from the previous block to this one in
// the map that AFL++'s runtime shares with the fuzzer. The comparison hooks
// (trace-cmp) come with that runtime.
#include <cstdint>

extern "C" unsigned char* __afl_area_ptr;

namespace {
thread_local std::uintptr_t previous_block;
}

extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  block = ((block >> 4) ^ (block << 8)) & 0xffff;
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}

// Floating-point comparisons teach the fuzzer nothing here.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
