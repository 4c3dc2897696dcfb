#pragma once
// A fixed set of worker threads for the archive's packing and unpacking.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::archiv_intern {

class Arbeiter {
 public:
  // `anzahl` threads; 0 means one per core.
  explicit Arbeiter(unsigned anzahl = 0) {
    if (anzahl == 0) anzahl = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < anzahl; ++i) faeden_.emplace_back([this] { laufen(); });
  }
  // Runs what is still queued, then ends the threads.
  ~Arbeiter() {
    {
      std::lock_guard l(m_);
      ende_ = true;
    }
    cv_.notify_all();
    for (auto& f : faeden_) f.join();
  }
  Arbeiter(const Arbeiter&) = delete;
  Arbeiter& operator=(const Arbeiter&) = delete;

  std::size_t anzahl() const { return faeden_.size(); }

  // Queues `f`; its result (or its exception) comes through the future.
  template <typename F>
  auto auftrag(F f) -> std::future<decltype(f())> {
    auto aufgabe = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto zukunft = aufgabe->get_future();
    {
      std::lock_guard l(m_);
      schlange_.emplace_back([aufgabe] { (*aufgabe)(); });
    }
    cv_.notify_one();
    return zukunft;
  }

 private:
  void laufen() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [this] { return ende_ || !schlange_.empty(); });
        if (schlange_.empty()) return;
        f = std::move(schlange_.front());
        schlange_.pop_front();
      }
      f();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> schlange_;
  bool ende_ = false;
  std::vector<std::thread> faeden_;
};

}  // namespace korvane::archiv_intern
