#pragma once
// Transfers of one remote run side by side, and the steps that finish them
// in scan order.
//
// The transfers run in a connection pool (speicher/verbindungspool.hpp):
// each worker on a connection of its own, never overlapping an operation
// of another. Every booking, progress report and question stays on the
// calling thread, in the order of the files.
//
// A run ends where one file after the other would: a failure known while a
// file is planned (its lookup on the run's own connection) finishes the
// steps before it and checks the storage right there, before any later
// transfer starts. A failure that shows only in a transfer (on a worker, or
// in its turn on the run's own connection) ends the run in that file's
// turn; until then the transfers of the later files already planned (at
// most FENSTER of them) may have run. Those of a backup then stand in the
// target unbooked, as after a run cut off in mid-transfer; those of a
// restore wait in part files that go with the run, so no local file is
// replaced unbooked.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "korvane/lauf/lauf.hpp"
#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/speicher/verbindungspool.hpp"

namespace korvane::fern_intern {

// How many files may wait for their bookings while later ones are planned,
// when transfers run side by side.
inline constexpr std::size_t FENSTER = 64;

// What is left to do for one file when it is its turn: the cancel check and
// progress report (unless done before), then the bookings. Steps are
// finished strictly in the order they were added.
struct Schritt {
  bool gemeldet = false;                  // the cancel check and report were done before
  std::function<bool()> melden;           // false: the run was cancelled
  std::function<bool()> abschluss;        // false: the run ends here (fatal or cancelled)
  std::uint64_t bytes = 0;                // what it holds locally until its turn (a download)
};

class Schrittfolge {
 public:
  // At most `fenster` steps wait while later files are planned; 0 finishes
  // each step as soon as it is added.
  explicit Schrittfolge(std::size_t fenster) : fenster_(fenster) {}

  // Adds a step, then finishes steps until at most the window is left.
  bool hinzufuegen(Schritt s) {
    bytes_ += s.bytes;
    offen_.push_back(std::move(s));
    return abarbeiten(fenster_);
  }
  // Finishes steps in order until at most `bis` are left; false when one
  // ended the run (the rest are dropped).
  bool abarbeiten(std::size_t bis);
  // Finishes steps in order until `bytes` more fit beside what the steps
  // left hold within `grenze` (or none is left); false as above.
  bool platz_machen(std::uint64_t bytes, std::uint64_t grenze);
  bool leer() const { return offen_.empty(); }
  void fenster_setzen(std::size_t fenster) { fenster_ = fenster; }

 private:
  std::size_t fenster_;
  std::deque<Schritt> offen_;
  std::uint64_t bytes_ = 0;  // what the steps in `offen_` hold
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
  // check's message in the outcome) when it does not. `geprueft`: the
  // connection the failure came from has passed its check since.
  bool fehlschlag(Fernspeicher& speicher, const std::string& quelle, Meldung fehler, bool geprueft = false);
  // The overwrite decision for a file whose target `ziel` is there already
  // (asked now, so the question comes in its turn). None: it is replaced
  // and its planning goes on. Else what its planning ends with: the step
  // that books it as kept, or none when the run is cancelled here.
  std::optional<std::optional<Schritt>> vorhanden_entscheiden(Ueberschreiben& modus, const Pfad& ziel, bool gemeldet,
                                                              const std::string& quelle, std::uint64_t groesse);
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

// The planning of a run that moves files, one file after the other on the
// calling thread: what the file needs is decided now, its transfer starts
// in the pool, and its step is finished in its turn.
class Planung {
 public:
  // Up to `uebertragungen` transfers side by side, each on a worker's
  // connection; with one, every transfer runs on the calling thread. The
  // window is open from the first file on: a slow first transfer does not
  // hold the others.
  Planung(Fernspeicher& speicher, std::size_t uebertragungen, Dateifolge& folge)
      : pool_(speicher, uebertragungen > 1 ? uebertragungen : 0),
        folge_(folge),
        schritte_(uebertragungen > 1 ? FENSTER : 0) {}

  Verbindungspool& pool() { return pool_; }

  // With nothing waiting before it, a file is announced (cancel check and
  // report) before anything of it is done, as one file after the other:
  // a cancel then starts nothing. Sets `gemeldet`; false when cancelled.
  bool ankuendigen(const std::string& quelle, std::uint64_t groesse, bool& gemeldet);
  // Before a question about a file: every step before it is finished and
  // the file announced, so the question comes where it would one file
  // after the other. False when the run ends here.
  bool vor_frage(const std::string& quelle, std::uint64_t groesse, bool& gemeldet);
  // Before a transfer that holds `bytes` locally until its turn: earlier
  // steps are finished until it fits beside them within
  // `wartegrenze_setzen`'s bound (one larger than the bound waits alone).
  // False when the run ends here.
  bool platz_fuer(std::uint64_t bytes) { return schritte_.platz_machen(bytes, wartegrenze_); }
  void wartegrenze_setzen(std::uint64_t bytes) { wartegrenze_ = bytes; }
  // The planning loop: the step of each of `anzahl` files in turn (none
  // ends the run), at most `FENSTER` of them waiting while transfers may
  // run beside this thread; then the rest are finished. False when the run
  // ended before its end.
  bool alle(std::size_t anzahl, const std::function<std::optional<Schritt>(std::size_t)>& planen);

 private:
  // Declared first: its workers end after the steps that wait for them.
  Verbindungspool pool_;
  Dateifolge& folge_;
  Schrittfolge schritte_;
  std::uint64_t wartegrenze_ = UINT64_MAX;
};

}  // namespace korvane::fern_intern
