// The inside of a Loop, for the transport's own sources: the io_context its
// thread runs. Private to the transport.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/sync.h"
#include "internal/transport/ioloop/loop.h"

namespace tarvex::ioloop {

struct Loop::Impl {
  // One thread runs it, so posts from that thread take no lock.
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ioc.get_executor()};
  std::function<void(const std::string&)> fault;
  std::thread thread;
  std::atomic<bool> gone{false};  // the thread has ended: nothing posted runs any more
  base::Event ended;              // closed just after `gone` is set
};

}  // namespace tarvex::ioloop
