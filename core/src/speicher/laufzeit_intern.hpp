#pragma once
// The network runtime's insides, for speicher/ alone: the public header
// stays free of asio, and what a backend needs of the event loop (a timer)
// it gets through that header.

#include <thread>
#include <vector>

#include <asio.hpp>

#include "korvane/speicher/laufzeit.hpp"

namespace korvane {

struct Netzwerklaufzeit::Innen {
  asio::io_context kontext{2};
  asio::executor_work_guard<asio::io_context::executor_type> halten{kontext.get_executor()};
  asio::thread_pool pool;
  std::vector<std::thread> faeden;

  explicit Innen(unsigned poolgroesse) : pool(poolgroesse) {}
};

}  // namespace korvane
