/*
 * An Error is a handle to a shared, constant Rep, so copying one keeps its identity. Wrapping
 * builds a new Rep that holds a copy of the cause's handle, and the lookups walk that chain from
 * the outermost error inwards.
 */
#include "internal/base/error.h"

namespace tarvex::base {

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{.message = std::move(message)})) {}

Error::Error(ErrorKind kind, std::string message)
    : rep_(std::make_shared<Rep>(Rep{.kind = kind, .message = std::move(message)})) {}

Error Error::Wrap(std::string message, const Error& cause) {
  Error e;
  // Copies the handle, not the Rep behind it, which is what lets Is() find the cause by pointer.
  e.rep_ = std::make_shared<Rep>(Rep{.message = std::move(message), .cause = std::make_unique<Error>(cause)});
  return e;
}

Error Error::Context(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message();
  return Wrap(std::move(message), cause);
}

Error Error::Remote(std::string code, std::string text) {
  Error e;
  // Built before `code` and `text` are moved from below.
  std::string message = code + ": " + text;
  e.rep_ = std::make_shared<Rep>(Rep{.kind = ErrorKind::kRemote,
                                     .message = std::move(message),
                                     .remote_code = std::move(code),
                                     .remote_text = std::move(text)});
  return e;
}

const Error::Rep* Error::RemoteRep() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->rep_->remote_code.empty()) return e->rep_.get();
  }
  return nullptr;
}

const std::string& Error::remote_code() const {
  // The result is a reference, so the empty answer needs storage that outlives the call.
  static const std::string kNone;
  const Rep* remote = RemoteRep();
  return remote ? remote->remote_code : kNone;
}

const std::string& Error::remote_text() const {
  const Rep* remote = RemoteRep();
  return remote ? remote->remote_text : message();
}

const std::string& Error::message() const { return rep_->message; }

const Error* Error::cause() const { return rep_->cause.get(); }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Wrap leaves its own kind at kOther, so a wrapper reports the kind of what it wraps.
    if (e->rep_->kind != ErrorKind::kOther) return e->rep_->kind;
  }
  return ErrorKind::kOther;
}

const Error& Canceled() {
  // Built once, on first use; all callers share this one Rep, which Is() compares against.
  static const Error e("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

bool IsCancellation(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

}  // namespace tarvex::base
