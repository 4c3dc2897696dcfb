#pragma once
// Workers beside a storage, each on a connection of its own: the transfers
// of a remote run and the listings taken ahead.
//
// Each worker makes its connection (`zweitverbindung`) on its own thread,
// so a server that is slow to take one never holds the caller. The
// connections are not copies of each other: any one may be refused, hang or
// die alone. A job that fails on a worker's connection (its result says so,
// or it throws) is followed by the check (`verbindung_pruefen`) of that very
// connection; when the check fails, the connection is retired with its
// worker and the job goes back to the front of the queue with nothing of its
// attempt kept. A job whose failure passes the check keeps its result (or
// its exception, which `holen` throws on).
//
// The caller never waits for a job that no worker has taken: it runs it on
// the main connection itself when it needs its result. So with no worker
// left (none could connect, all were retired) the work goes on over the
// main connection, one job after the other, and no connect holds the start
// of the work.
//
// At the end the pool drops what is still queued, abandons the connects
// still waiting (through the stop token handed to `zweitverbindung`), and
// waits for the jobs that run. Each job runs under that stop token
// (plattform::abbruch_hier), so its transfer ends early then; the token
// stops too when the run that made the pool is cancelled. A job that
// failed after the stop is not followed by a check: its connection is
// not blamed for it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

// What one remote run keeps busy at most: its transfers on as many
// connections side by side, and the listings taken ahead for them, each on
// a connection of its own; and its own connection besides.
inline constexpr std::size_t UEBERTRAGUNGEN_JE_LAUF = 4;
inline constexpr std::size_t AUFLISTUNGEN_VORAUS_JE_LAUF = 3;

class Verbindungspool {
 private:
  struct Job {
    enum class Zustand { wartet, laeuft, fertig, verworfen };
    virtual ~Job() = default;
    // Runs the job; true when its result is a failure.
    virtual bool laufen(Fernspeicher& verbindung) = 0;
    // Forgets a result that is not to be kept.
    virtual void vergessen() = 0;
    // Forgets the result and the exception of an attempt that does not count.
    void zuruecksetzen() {
      vergessen();
      ausnahme = nullptr;
    }
    Zustand zustand = Zustand::wartet;
    bool geprueft = false;
    std::exception_ptr ausnahme;
  };

  template <class T>
  struct Typjob final : Job {
    std::function<T(Fernspeicher&)> arbeit;
    std::function<bool(const T&)> fehlgeschlagen;
    std::optional<T> wert;
    bool laufen(Fernspeicher& verbindung) override {
      wert.reset();
      wert.emplace(arbeit(verbindung));
      return fehlgeschlagen && fehlgeschlagen(*wert);
    }
    void vergessen() override { wert.reset(); }
  };

 public:
  // Up to `anzahl` workers beside `haupt`, the caller's connection, which
  // only the calling thread uses. None: every job runs at once on the
  // calling thread.
  Verbindungspool(Fernspeicher& haupt, std::size_t anzahl);
  ~Verbindungspool();
  Verbindungspool(const Verbindungspool&) = delete;
  Verbindungspool& operator=(const Verbindungspool&) = delete;

  // A job started in the pool; `holen` only on the thread that started it.
  template <class T>
  class Auftrag {
   public:
    // The result, once the job is done: on a worker, or here on the main
    // connection when no worker has taken it yet. An exception of the job
    // comes out here.
    T holen() {
      pool_->abholen(*job_);
      if (job_->ausnahme) std::rethrow_exception(job_->ausnahme);
      return std::move(*job_->wert);
    }
    // Whether the result is a failure after which the connection that
    // produced it passed its check (known after `holen`).
    bool geprueft() const { return job_->geprueft; }
    // The job is not needed any more: one that no worker has taken is
    // never run. True when it was dropped so.
    bool verwerfen() const { return pool_->verwerfen(*job_); }

   private:
    friend class Verbindungspool;
    Auftrag(Verbindungspool* pool, std::shared_ptr<Typjob<T>> job) : pool_(pool), job_(std::move(job)) {}
    Verbindungspool* pool_;
    std::shared_ptr<Typjob<T>> job_;
  };

  // Starts `arbeit`; `fehlgeschlagen` tells a result that is a failure
  // (then the worker's connection is checked, see above).
  template <class T>
  Auftrag<T> starten(std::function<T(Fernspeicher&)> arbeit, std::function<bool(const T&)> fehlgeschlagen = {}) {
    auto job = std::make_shared<Typjob<T>>();
    job->arbeit = std::move(arbeit);
    job->fehlgeschlagen = std::move(fehlgeschlagen);
    einreihen(job);
    return Auftrag<T>(this, std::move(job));
  }

  // Whether a worker holds a connection now.
  bool nebenher() const;
  // Whether a worker holds or is making a connection (true before the
  // first job, when nothing is known yet).
  bool verfuegbar() const;

 private:
  void einreihen(const std::shared_ptr<Job>& job);
  void einrichten();
  void abholen(Job& job);
  bool verwerfen(Job& job);
  void arbeiten() noexcept;
  // Serves jobs on `verbindung`; true when it was retired, false at the end.
  bool bedienen(Fernspeicher& verbindung);
  // Runs `job` on `verbindung`, catching what it throws; true when it failed
  // (an exception is a failure).
  static bool ausfuehren(Job& job, Fernspeicher& verbindung);

  Fernspeicher& haupt_;
  std::size_t anzahl_;
  bool eingerichtet_ = false;
  mutable std::mutex m_;
  std::condition_variable arbeit_da_;
  std::condition_variable erledigt_;
  std::deque<std::shared_ptr<Job>> schlange_;
  bool ende_ = false;
  std::size_t lebend_ = 0;     // workers holding or making a connection
  std::size_t verbunden_ = 0;  // workers holding one
  std::stop_source halt_;
  // Stops `halt_` when the run that made the pool is cancelled.
  std::stop_callback<std::function<void()>> lauf_abbruch_;
  std::vector<std::thread> faeden_;
};

}  // namespace korvane
