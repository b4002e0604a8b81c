#include "internal/localbridge/inbox.h"

#include <algorithm>
#include <utility>

#include "internal/localbridge/translate.h"

namespace tarvex::localbridge {

void Inbox::Add(AgentEvent event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    if (event.IsTask()) {
      auto same = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& e) { return e.event.IsTask() && e.event.task_id == event.task_id; });
      if (same != entries_.end()) {
        bytes_ -= EventBytes(same->event);
        entries_.erase(same);
      }
    }
    const std::size_t bytes = EventBytes(event);
    while (!entries_.empty() && (entries_.size() >= kCapacity || bytes_ + bytes > kBytes)) DropOldestLocked();
    bytes_ += bytes;
    entries_.push_back(Entry{next_number_++, std::move(event)});
  }
  NotifyAll();
}

void Inbox::DropOldestLocked() {
  bytes_ -= EventBytes(entries_.front().event);
  entries_.pop_front();
  ++dropped_;
}

std::vector<Inbox::Entry> Inbox::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {entries_.begin(), entries_.end()};
}

void Inbox::Remove(const std::vector<std::uint64_t>& numbers) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) {
    if (std::find(numbers.begin(), numbers.end(), e.number) == numbers.end()) return false;
    bytes_ -= EventBytes(e.event);
    return true;
  });
}

std::size_t Inbox::TakeDropped() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(dropped_, 0);
}

std::size_t Inbox::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

std::size_t Inbox::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

std::optional<Inbox::Next> Inbox::Receive(const base::Waitable& stop) {
  for (;;) {
    if (stop.Ready()) return std::nullopt;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (std::exchange(joined_, false)) return Next{.joined = true};
      if (!entries_.empty()) {
        bytes_ -= EventBytes(entries_.front().event);
        Next next{.event = std::move(entries_.front().event)};
        entries_.pop_front();
        return next;
      }
      if (closed_) return std::nullopt;
    }
    if (base::Select({&stop, this}) == &stop) return std::nullopt;
  }
}

void Inbox::Joined() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    joined_ = true;
  }
  NotifyAll();
}

void Inbox::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  NotifyAll();
}

bool Inbox::Ready() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_ || joined_ || !entries_.empty();
}

}  // namespace tarvex::localbridge
