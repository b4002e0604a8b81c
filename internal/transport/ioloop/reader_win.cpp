#include "internal/transport/ioloop/loop.h"

namespace tarvex::ioloop {

// Windows reads standard input on a thread: an anonymous pipe does no
// overlapped reads.
struct DescriptorReader::State {};

std::unique_ptr<DescriptorReader> DescriptorReader::Open(std::shared_ptr<Loop>, int) { return nullptr; }

DescriptorReader::DescriptorReader(std::shared_ptr<Loop> loop, std::shared_ptr<State> state)
    : loop_(std::move(loop)), state_(std::move(state)) {}

DescriptorReader::~DescriptorReader() = default;

void DescriptorReader::Start(Data, End) {}

void DescriptorReader::Resume() {}

}  // namespace tarvex::ioloop
