#pragma once
// The process-wide runtime on which all network work runs: an event loop on
// exactly two threads, and a pool for blocking jobs (HTTP transfers, SSH
// calls). The program's own code is synchronous: it starts a job here and
// waits for its result.

#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <type_traits>
#include <utility>

#include "korvane/plattform/abbruch.hpp"

namespace korvane {

class Netzwerklaufzeit {
 public:
  Netzwerklaufzeit(const Netzwerklaufzeit&) = delete;
  Netzwerklaufzeit& operator=(const Netzwerklaufzeit&) = delete;

  // Runs `arbeit` on the pool for blocking jobs and waits for its result.
  // Called from one of the runtime's own threads, it runs in place instead
  // (waiting there could starve the runtime). The job answers to the
  // caller's stop token (plattform::abbruch_hier).
  template <class F>
  std::invoke_result_t<F&> blockierend(F&& arbeit) {
    using R = std::invoke_result_t<F&>;
    if (auf_laufzeitfaden()) return arbeit();
    // The task is shared with the pool job, so it outlives the job even when
    // this thread wakes and returns while the job is still unwinding.
    auto aufgabe = std::make_shared<std::packaged_task<R()>>(std::forward<F>(arbeit));
    auto ergebnis = aufgabe->get_future();
    in_pool(std::function<void()>([aufgabe, abbruch = plattform::abbruch_hier()] {
      const plattform::Abbruchbereich bereich(abbruch);
      (*aufgabe)();
    }));
    return ergebnis.get();
  }

  // Whether the calling thread is one of the runtime's (loop or pool).
  static bool auf_laufzeitfaden();

 private:
  // Implementation detail of the runtime (see core/src/speicher/).
  struct Innen;
  Innen& innen() { return *innen_; }

  friend class Laufzeitwecker;
  friend Netzwerklaufzeit& netzwerk_laufzeit();
  Netzwerklaufzeit();
  void in_pool(std::function<void()> arbeit);
  Innen* innen_;
};

// The runtime, built on first use (once per process, thread-safe) and never
// torn down before the process ends.
Netzwerklaufzeit& netzwerk_laufzeit();

// A timer on the runtime's event loop, for what a backend does now and then
// while idle (keep-alives). Like the loop's own timers, one is set and
// cancelled by one thread at a time.
class Laufzeitwecker {
 public:
  Laufzeitwecker();
  ~Laufzeitwecker();
  Laufzeitwecker(const Laufzeitwecker&) = delete;
  Laufzeitwecker& operator=(const Laufzeitwecker&) = delete;

  // Calls `wecken` on a thread of the loop once `nach` has passed. A call
  // set before and still waiting is dropped.
  void stellen(std::chrono::milliseconds nach, std::function<void()> wecken);
  // Drops the call still waiting.
  void abbrechen();

 private:
  struct Uhr;
  std::unique_ptr<Uhr> uhr_;
};

}  // namespace korvane
