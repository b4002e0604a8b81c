#include "internal/transport/ioloop/loop.h"

namespace tarvex::ioloop {

// Windows reads standard input on a thread: an anonymous pipe does no
// overlapped reads.
struct DescriptorReader::State {};

std::unique_ptr<DescriptorReader> DescriptorReader::Open(const Loop&, int) { return nullptr; }

DescriptorReader::DescriptorReader(const Loop& loop, std::shared_ptr<State> state)
    : loop_(loop), state_(std::move(state)) {}

DescriptorReader::~DescriptorReader() = default;

void DescriptorReader::Start(Data, End) {}

void DescriptorReader::Resume() {}

}  // namespace tarvex::ioloop
