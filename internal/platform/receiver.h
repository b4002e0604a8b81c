// Exactly one receiver per identity on a machine. Of the processes of one
// user that open the same key, one holds it; the system lets go of it when
// that process ends, however it ends, and nothing is left behind on disk.
// The others wait, without polling, and the first to take it over is told
// so on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace tarvex::platform {

class Receiver {
 public:
  // Takes `key` (any text) at once when no other process holds it;
  // otherwise waits for it and calls `on_taken` once this process holds it.
  static base::Result<std::unique_ptr<Receiver>> Open(const std::string& key, std::function<void()> on_taken);
  // Stops waiting and lets go of the key.
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  bool Held() const;
  // The process that holds the key while this one waits, or 0 when it
  // cannot be told.
  long HolderPid() const;

  struct Impl;

 private:
  explicit Receiver(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::platform
