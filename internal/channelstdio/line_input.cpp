#include "internal/channelstdio/line_input.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/sync.h"

namespace tarvex::channelstdio {

using base::Status;

namespace {

// Cuts chunks into lines, however long; a last line without a line feed
// still counts. A line over kMaxLine is kept as a mark only.
class Splitter {
 public:
  explicit Splitter(LineInput::Take take) : take_(std::move(take)) {}

  // Takes in `*chunk` up to a line that was not taken: false then, and
  // `*chunk` is what is left after it (that line waits inside).
  bool Feed(std::string_view* chunk) {
    if (waiting_ && !Hand()) return false;
    while (!chunk->empty()) {
      std::size_t nl = chunk->find('\n');
      std::string_view part = chunk->substr(0, nl == std::string_view::npos ? chunk->size() : nl + 1);
      chunk->remove_prefix(part.size());
      if (!pending_.too_long && pending_.text.size() + part.size() > LineInput::kMaxLine) {
        pending_.too_long = true;
        pending_.text = std::string();  // gives the memory back
      }
      if (!pending_.too_long) pending_.text.append(part);
      if (nl == std::string_view::npos) break;
      waiting_ = true;
      if (!Hand()) return false;
    }
    return true;
  }

  // At the end of the input: hands on a last line without a line feed.
  bool Flush() {
    if (waiting_) return Hand();
    if (pending_.text.empty() && !pending_.too_long) return true;
    waiting_ = true;
    return Hand();
  }

 private:
  bool Hand() {
    if (!take_(pending_)) return false;
    pending_ = Line();
    waiting_ = false;
    return true;
  }
  LineInput::Take take_;
  Line pending_;
  bool waiting_ = false;  // pending_ is a whole line, not yet taken
};

// What the reading thread hands to the loop: a read is at most 64 KiB, and
// at most a MiB of them wait.
using ChunkQueue = base::Queue<std::string>;
constexpr std::size_t kChunk = 64 << 10;
constexpr std::size_t kChunkBytes = 1 << 20;

}  // namespace

// All of it belongs to the loop's thread but the reading thread's queue, its
// outcome and the flags that say a hand-over is on its way.
struct LineInput::State : std::enable_shared_from_this<State> {
  std::optional<ioloop::Loop> loop;  // set before the reading thread starts
  std::unique_ptr<Splitter> splitter;
  End end;
  Taken taken;
  std::string rest;             // read, not yet taken in
  bool paused = false;          // the consumer took no more: until Resume
  bool stopped = false;         // nothing more is read or handed on
  std::optional<Status> ended;  // the source has ended
  bool finished = false;        // `end` has run

  // Read on the loop.
  std::unique_ptr<ioloop::DescriptorReader> reader;
  // Read on a thread of its own.
  platform::Reader read;
  std::shared_ptr<ChunkQueue> chunks;
  base::Event stop;                  // the thread stops handing on
  std::atomic<bool> posted{false};   // a Drain is on its way
  std::optional<Status> thread_end;  // written before `chunks` closes
  std::atomic<bool> thread_done{false};
  std::thread thread;

  // Takes in `chunk`; false, keeping what is left of it, when the consumer
  // took no more.
  bool Feed(std::string_view chunk) {
    if (splitter->Feed(&chunk)) {
      if (taken) taken();
      return true;
    }
    rest = std::string(chunk);
    paused = true;
    return false;
  }

  void Continue() {
    if (stopped || !std::exchange(paused, false)) return;
    std::string left = std::move(rest);
    rest.clear();
    if (!Feed(left)) return;
    if (chunks) return Drain();
    if (ended) return Finish();
    reader->Resume();
  }

  // The reading thread's chunks, one a turn of the loop (what their lines
  // started runs between them), as long as the consumer takes them.
  void Drain() {
    posted = false;
    if (stopped || paused) return;
    bool closed = false;
    auto chunk = chunks->TryPop(&closed);
    if (!chunk) {
      if (closed) {
        ended = *thread_end;
        Finish();
      }
      return;
    }
    if (!Feed(*chunk)) return;
    if (!posted.exchange(true)) loop->Post([self = shared_from_this()] { self->Drain(); });
  }

  void Finish() {
    if (stopped || finished) return;
    if (!splitter->Flush()) {
      paused = true;
      return;
    }
    if (taken) taken();
    finished = true;
    end(std::move(*ended));
  }

  void Stop() {
    stopped = true;
    reader.reset();
    stop.Close();
  }

  void ReadOnThread() {
    auto hand_on = [this] {
      if (posted.exchange(true)) return;
      loop->Post([self = shared_from_this()] { self->Drain(); });
    };
    thread = std::thread([self = shared_from_this(), hand_on] {
      Status st = base::Ok();
      try {
        std::vector<char> buf(kChunk);
        for (;;) {
          auto n = self->read(buf.data(), buf.size());
          if (!n) st = base::Fail(n.error());
          if (!n || *n == 0) break;
          if (!self->chunks->Send(std::string(buf.data(), *n), self->stop, *n)) break;
          hand_on();
        }
      } catch (const std::exception& e) {
        // Out of memory, say: the input ends with it, as with a failed read.
        st = base::Fail(e.what());
      }
      self->thread_end = std::move(st);
      self->chunks->Close();
      hand_on();
      self->thread_done = true;
    });
  }
};

LineInput::LineInput(const ioloop::Loop& loop, int fd, platform::Reader reader)
    : loop_(loop), state_(std::make_shared<State>()) {
  state_->loop = loop;
  state_->reader = ioloop::DescriptorReader::Open(loop, fd);
  if (!state_->reader) {
    state_->read = std::move(reader);
    state_->chunks = std::make_shared<ChunkQueue>(SIZE_MAX, kChunkBytes);
  }
}

LineInput::~LineInput() {
  loop_.Call([state = state_] { state->Stop(); });
  if (!state_->thread.joinable()) return;
  // A thread in a read that only the client can end is left to end with
  // the process.
  if (state_->thread_done) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

void LineInput::Start(Take take, End end, Taken taken) {
  state_->splitter = std::make_unique<Splitter>(std::move(take));
  state_->end = std::move(end);
  state_->taken = std::move(taken);
  if (state_->chunks) return state_->ReadOnThread();
  State* s = state_.get();
  s->reader->Start([s](std::string_view chunk) { return s->Feed(chunk); },
                   [s](Status st) {
                     s->ended = std::move(st);
                     s->Finish();
                   });
}

void LineInput::Resume() {
  loop_.Post([state = state_] { state->Continue(); });
}

}  // namespace tarvex::channelstdio
