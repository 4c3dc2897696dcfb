#pragma once
// The frame every backup and restore run shares: the log with its start
// entry, the outcome, the end entry, and the text log copy in the target.

#include <chrono>

#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/lauf.hpp"

namespace korvane {

// The outcome: a fatal message fails the run, a cancel cancels it, no failed
// file is success; otherwise it is partial when anything was done at all.
Ergebnis ergebnis_ableiten(const Laufausgang& ausgang, const Summen& summen);

class Laufrahmen {
 public:
  // Notes the start, creates the log and writes the start entry.
  Laufrahmen(const Datenordner& daten, const Profil& profil, Laufbeobachter& beobachter,
             Vorgang vorgang);

  Laufkontext& kontext() { return kontext_; }

  // Derives the outcome, writes the end entry and returns the result.
  Laufergebnis beenden(const Laufausgang& ausgang);

 private:
  std::chrono::steady_clock::time_point start_;
  Laufkontext kontext_;
};

// The outcome of a run that ended on an exception, inside the catch block
// that caught it: fatal, "fehler.unbekannt" with what the exception says.
// The run layers turn any exception into this, so the log still gets its
// end entry and nothing ends the process.
Laufausgang ausnahme_als_ausgang();

// An I/O error of one file: one that ends the run (target full or lost) is
// handed back as the run's fatal message; any other is booked as the file's
// outcome `fehler` with its message.
std::optional<Meldung> io_fehler_buchen(Laufkontext& kontext, std::string_view quelle, const plattform::OsFehler& f,
                                        const Pfad& zielwurzel,
                                        std::optional<Ordnerkennung> wurzelkennung = std::nullopt);

// After a run that did not fail, with `protokoll_mitkopieren` set: the run's
// log as text, written as "KOR_VANE.LOG" into the folder target (when that
// folder exists). Every failure here is ignored.
void protokollkopie_schreiben(const Profil& profil, const Laufoptionen& optionen,
                              const Laufergebnis& ergebnis);

}  // namespace korvane
