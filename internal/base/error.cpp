#include "internal/base/error.h"

namespace tarvex::base {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), nullptr})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  Error e;
  e.rep_ = std::make_shared<Rep>(Rep{std::move(message), std::make_unique<Error>(cause)});
  return e;
}

Error Error::Context(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Wrap(std::move(message), cause);
}

const std::string& Error::message() const { return rep_->message; }

const Error* Error::cause() const { return rep_->cause.get(); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

const Error& Canceled() {
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

bool IsCancellation(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

}  // namespace tarvex::base
