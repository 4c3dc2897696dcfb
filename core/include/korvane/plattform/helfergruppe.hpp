#pragma once
// A few helper threads that work ahead of one thread going through
// something in order (the scan's listings, the backup's lookups in the
// target). The owner keeps what the helpers share under the group's lock,
// and its helpers wait for work through the group.
//
// - Starting is best effort: a system that gives fewer threads than asked
//   for leaves fewer helpers (or none), and the owner does itself what
//   they leave.
// - A waiting helper is counted, so the owner wakes one only when one
//   waits: waking costs a system call.
// - At the end every helper is woken; a helper sees the end at its next
//   wait, and the group waits for all of them. Declared after everything
//   its helpers use, the group ends them before that goes.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::plattform {

class Helfergruppe {
 public:
  Helfergruppe() = default;
  ~Helfergruppe() { beenden(); }
  Helfergruppe(const Helfergruppe&) = delete;
  Helfergruppe& operator=(const Helfergruppe&) = delete;

  // Starts up to `anzahl` more threads, each running `arbeit`; returns how
  // many run in all.
  std::size_t starten(std::size_t anzahl, const std::function<void()>& arbeit);

  // Wakes every helper and waits until all have returned.
  void beenden();

  // The lock of the group and of what its owner shares with the helpers.
  std::mutex& sperre() { return m_; }

  // For a helper, with `l` holding `sperre()`: waits until `arbeit_da()`
  // holds (true) or the group ends (false; the end comes first).
  template <class Bedingung>
  bool warten(std::unique_lock<std::mutex>& l, Bedingung arbeit_da) {
    ++wartende_;
    arbeit_.wait(l, [&] { return ende_ || arbeit_da(); });
    --wartende_;
    return !ende_;
  }

  // With `sperre()` held: whether a helper waits for work.
  bool wartet_einer() const { return wartende_ > 0; }
  // With `sperre()` held: whether the group ends.
  bool endet() const { return ende_; }
  // Wakes one waiting helper; best called after the lock is given up.
  void einen_wecken() { arbeit_.notify_one(); }

 private:
  std::mutex m_;
  std::condition_variable arbeit_;
  std::size_t wartende_ = 0;
  bool ende_ = false;
  std::vector<std::thread> faeden_;
};

}  // namespace korvane::plattform
