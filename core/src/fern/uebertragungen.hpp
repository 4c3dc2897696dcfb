#pragma once
// Transfers of one remote run side by side, and the steps that finish them
// in scan order.
//
// Each worker holds a connection of its own (the run backend's
// `zweitverbindung`), so no operation of one backend ever overlaps another.
// The pool is set up when the first transfer comes; a backend that offers
// no second connection makes every transfer run at once on the calling
// thread, exactly as one file after the other.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/lauf/lauf.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane::fern_intern {

class Uebertragungen {
 public:
  // Up to `anzahl` workers on connections of their own beside `speicher`.
  Uebertragungen(Fernspeicher& speicher, std::size_t anzahl);
  // Waits for the transfers that are running; those not started yet are
  // dropped (nothing waits for their results any more).
  ~Uebertragungen();
  Uebertragungen(const Uebertragungen&) = delete;
  Uebertragungen& operator=(const Uebertragungen&) = delete;

  // Whether transfers run beside the calling thread (known after the first).
  bool nebenher() const { return !faeden_.empty(); }

  // Runs `auftrag` with a connection: on a worker, or at once here.
  template <typename T>
  std::future<T> starten(std::function<T(Fernspeicher&)> auftrag) {
    auto aufgabe = std::make_shared<std::packaged_task<T(Fernspeicher&)>>(std::move(auftrag));
    std::future<T> zukunft = aufgabe->get_future();
    if (!eingerichtet_) einrichten();
    if (faeden_.empty()) {
      (*aufgabe)(speicher_);
      return zukunft;
    }
    {
      std::lock_guard l(m_);
      schlange_.emplace_back([aufgabe](Fernspeicher& s) { (*aufgabe)(s); });
    }
    cv_.notify_one();
    return zukunft;
  }

 private:
  void einrichten();
  void arbeiten(Fernspeicher_ptr verbindung);

  Fernspeicher& speicher_;
  std::size_t anzahl_;
  bool eingerichtet_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void(Fernspeicher&)>> schlange_;
  bool ende_ = false;
  std::vector<std::thread> faeden_;
};

// What is left to do for one file when it is its turn: the cancel check and
// progress report (unless done before), then the bookings. Steps are
// finished strictly in the order they were added.
struct Schritt {
  bool gemeldet = false;                  // the cancel check and report were done before
  std::function<bool()> melden;           // false: the run was cancelled
  std::function<bool()> abschluss;        // false: the run ends here (fatal or cancelled)
};

class Schrittfolge {
 public:
  // At most `fenster` steps wait while later files are planned; 0 finishes
  // each step as soon as it is added.
  explicit Schrittfolge(std::size_t fenster) : fenster_(fenster) {}

  // Adds a step, then finishes steps until at most the window is left.
  bool hinzufuegen(Schritt s) {
    offen_.push_back(std::move(s));
    return abarbeiten(fenster_);
  }
  // Finishes steps in order until at most `bis` are left; false when one
  // ended the run (the rest are dropped).
  bool abarbeiten(std::size_t bis);
  bool leer() const { return offen_.empty(); }
  void fenster_setzen(std::size_t fenster) { fenster_ = fenster; }

 private:
  std::size_t fenster_;
  std::deque<Schritt> offen_;
};

// The file-by-file side of a run that moves files: the cancel check and
// progress report of each file in its turn, with the run's counters, and a
// file's failure, after which the run goes on only while the storage answers.
class Dateifolge {
 public:
  Dateifolge(Laufkontext& kontext, Laufausgang& ausgang, std::uint64_t dateien_gesamt, std::uint64_t bytes_gesamt)
      : kontext_(kontext), ausgang_(ausgang), dateien_gesamt_(dateien_gesamt), bytes_gesamt_(bytes_gesamt) {}

  // False when the run is to be cancelled (the outcome says so).
  bool melden(const std::string& quelle, std::uint64_t groesse);
  // A step whose cancel check and report come first, unless `gemeldet`.
  Schritt schritt(bool gemeldet, const std::string& quelle, std::uint64_t groesse, std::function<bool()> abschluss);
  // Books the file as failed while `speicher` still answers; false (the
  // check's message in the outcome) when it does not.
  bool fehlschlag(Fernspeicher& speicher, const std::string& quelle, Meldung fehler);
  // The last, forced progress report.
  void abschliessen();

 private:
  Laufkontext& kontext_;
  Laufausgang& ausgang_;
  std::uint64_t dateien_gesamt_;
  std::uint64_t bytes_gesamt_;
  std::uint64_t dateien_fertig_ = 0;
  std::uint64_t bytes_fertig_ = 0;
};

}  // namespace korvane::fern_intern
