#include "korvane/speicher/verbindungspool.hpp"

#include <algorithm>

#include "korvane/plattform/abbruch.hpp"

namespace korvane {

Verbindungspool::Verbindungspool(Fernspeicher& haupt, std::size_t anzahl)
    : haupt_(haupt),
      anzahl_(anzahl),
      lauf_abbruch_(plattform::abbruch_hier(), std::function<void()>([this] { halt_.request_stop(); })) {}

Verbindungspool::~Verbindungspool() {
  {
    std::lock_guard l(m_);
    ende_ = true;
    for (const auto& job : schlange_) job->zustand = Job::Zustand::verworfen;
    schlange_.clear();
  }
  arbeit_da_.notify_all();
  // Connects still waiting end now: the backends close their sockets.
  halt_.request_stop();
  for (std::thread& f : faeden_) f.join();
}

bool Verbindungspool::nebenher() const {
  std::lock_guard l(m_);
  return verbunden_ > 0;
}

bool Verbindungspool::verfuegbar() const {
  std::lock_guard l(m_);
  return anzahl_ > 0 && (!eingerichtet_ || lebend_ > 0);
}

void Verbindungspool::einrichten() {
  {
    std::lock_guard l(m_);
    eingerichtet_ = true;
  }
  for (std::size_t i = 0; i < anzahl_; ++i) {
    {
      std::lock_guard l(m_);
      ++lebend_;
    }
    try {
      faeden_.emplace_back([this] { arbeiten(); });
    } catch (...) {
      // The system gives no more threads: the run goes on with those it has.
      std::lock_guard l(m_);
      --lebend_;
      break;
    }
  }
}

void Verbindungspool::einreihen(const std::shared_ptr<Job>& job) {
  if (anzahl_ == 0) {
    // No workers: at once, on the main connection.
    (void)ausfuehren(*job, haupt_);
    std::lock_guard l(m_);
    job->zustand = Job::Zustand::fertig;
    return;
  }
  if (!eingerichtet_) einrichten();
  {
    std::lock_guard l(m_);
    schlange_.push_back(job);
  }
  // With no worker left it waits for the caller, who runs it when it needs
  // its result (and never, when it does not).
  arbeit_da_.notify_one();
}

bool Verbindungspool::ausfuehren(Job& job, Fernspeicher& verbindung) {
  try {
    return job.laufen(verbindung);
  } catch (...) {
    // A backend that throws has failed like one that reports a failure: its
    // connection is checked all the same.
    job.vergessen();
    job.ausnahme = std::current_exception();
    return true;
  }
}

void Verbindungspool::abholen(Job& job) {
  std::unique_lock l(m_);
  for (;;) {
    switch (job.zustand) {
      case Job::Zustand::fertig:
      case Job::Zustand::verworfen: return;
      case Job::Zustand::laeuft: erledigt_.wait(l); continue;
      case Job::Zustand::wartet: break;
    }
    // Not taken by a worker: done here, on the main connection.
    const auto it = std::find_if(schlange_.begin(), schlange_.end(), [&](const auto& j) { return j.get() == &job; });
    if (it != schlange_.end()) schlange_.erase(it);
    job.zustand = Job::Zustand::laeuft;
    l.unlock();
    (void)ausfuehren(job, haupt_);
    l.lock();
    job.geprueft = false;
    job.zustand = Job::Zustand::fertig;
    return;
  }
}

bool Verbindungspool::verwerfen(Job& job) {
  std::lock_guard l(m_);
  if (job.zustand != Job::Zustand::wartet) return false;
  const auto it = std::find_if(schlange_.begin(), schlange_.end(), [&](const auto& j) { return j.get() == &job; });
  if (it != schlange_.end()) schlange_.erase(it);
  job.zustand = Job::Zustand::verworfen;
  return true;
}

void Verbindungspool::arbeiten() noexcept {
  try {
    // Made here, beside the caller and the other workers. A refused
    // connection is not asked for again, nor is a retired one replaced: a
    // server that took one connection away is not offered another in the
    // same run (it may be going away, or limit its sessions).
    const plattform::Abbruchbereich abbruch(halt_.get_token());
    Fernspeicher_ptr verbindung = haupt_.zweitverbindung(halt_.get_token());
    if (verbindung && !halt_.stop_requested()) {
      {
        std::lock_guard l(m_);
        ++verbunden_;
      }
      try {
        (void)bedienen(*verbindung);
      } catch (...) {
      }
      std::lock_guard l(m_);
      --verbunden_;
    }
  } catch (...) {
    // Whatever making a connection threw ends this worker only.
  }
  {
    std::lock_guard l(m_);
    --lebend_;
  }
  // A caller may wait for a job no worker is left to take.
  erledigt_.notify_all();
}

bool Verbindungspool::bedienen(Fernspeicher& verbindung) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock l(m_);
      arbeit_da_.wait(l, [this] { return ende_ || !schlange_.empty(); });
      if (ende_) return false;
      job = std::move(schlange_.front());
      schlange_.pop_front();
      job->zustand = Job::Zustand::laeuft;
    }
    const bool fehlgeschlagen = ausfuehren(*job, verbindung);
    bool tot = false;
    if (fehlgeschlagen && !halt_.stop_requested()) {
      try {
        tot = !verbindung.verbindung_pruefen();
      } catch (...) {
        tot = true;
      }
    }
    {
      std::lock_guard l(m_);
      if (tot && !ende_) {
        // Another connection does it in its turn, as if it had not been tried.
        job->zuruecksetzen();
        job->zustand = Job::Zustand::wartet;
        schlange_.push_front(std::move(job));
      } else {
        job->geprueft = fehlgeschlagen;
        job->zustand = Job::Zustand::fertig;
      }
    }
    erledigt_.notify_all();
    if (tot) {
      arbeit_da_.notify_one();
      return true;
    }
  }
}

}  // namespace korvane
