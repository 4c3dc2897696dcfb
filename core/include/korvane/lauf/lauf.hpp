#pragma once
// What passes between a caller and a run: the observer, the options, the
// results; the run context that records every outcome; the overwrite decision.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/modell/einstellungen.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/modell/zielgeheimnis.hpp"
#include "korvane/protokoll/eintrag.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "korvane/sprache.hpp"

namespace korvane {

enum class Phase : std::uint8_t { zaehlen, kopieren, packen, pruefen };
std::string_view name_von(Phase p);

struct Fortschritt {
  std::string profil_id;
  Phase phase = Phase::zaehlen;
  std::string datei;  // empty in the reports that open or close a phase
  std::uint64_t dateien_fertig = 0;
  std::uint64_t dateien_gesamt = 0;
  std::uint64_t bytes_fertig = 0;
  std::uint64_t bytes_gesamt = 0;
};

enum class Rueckfrageart : std::uint8_t { ziel_anlegen, ueberschreiben };

struct Rueckfrage {
  std::string pfad;  // lossy text
  Rueckfrageart art = Rueckfrageart::ueberschreiben;
  bool archiv = false;  // the existing item is the ZIP archive
};

enum class Antwort : std::uint8_t { ja, nein, ja_alle, nein_alle, abbrechen };

// What a caller hands to a run. Every call happens on the run's thread.
class Laufbeobachter {
 public:
  virtual ~Laufbeobachter() = default;
  virtual void fortschritt(const Fortschritt& f) = 0;
  virtual Antwort rueckfrage(const Rueckfrage& r) = 0;
  // Asked before each file; true cancels the run.
  virtual bool abbrechen_gewuenscht() = 0;
  // Every log entry, right after it was written to the log.
  virtual void eintrag(const Eintrag& e) = 0;
  // A warning about the run as a whole that no log entry carries, each at
  // most once in a run.
  virtual void warnung(const Meldung& m) { (void)m; }
};

struct Laufoptionen {
  std::optional<std::string> passwort;      // archive password
  Zielgeheimnis zielgeheimnis;  // secret of a remote target, shared by the run's backends
  const Datenordner& datenordner;
  const Einstellungen& einstellungen;
  const Sprache& sprache;     // renders the text log copy
  const Laufsperre& sperre;   // proves the run lock is held
  std::optional<Ueberschreiben> ueberschreiben;  // overrides the profile's policy
};

// The archive password that counts for the profile: the given one, only
// when the profile has one set and the given one is not empty.
std::optional<std::string> archivpasswort(const Profil& profil, const Laufoptionen& optionen);
// "fehler.passwort_fehlt" for the profile.
Meldung passwort_fehlt(const Profil& profil);

struct Wiederherstellungsoptionen {
  std::optional<std::string> nach;
  Ueberschreiben ueberschreiben = Ueberschreiben::nie;
};

// What an engine stage hands back to its run driver.
struct Laufausgang {
  std::optional<Meldung> meldung;  // fatal: the run fails with it
  bool abgebrochen = false;
};

struct Laufergebnis {
  std::string profil_id;
  Ergebnis ergebnis = Ergebnis::erfolg;
  Summen summen;
  std::optional<Meldung> meldung;
  std::optional<Pfad> protokoll;  // present when the log file could be created
  std::uint64_t dauer_ms = 0;
};

// One per run: its log, its counters, its observer.
class Laufkontext {
 public:
  // The monotonic clock of the progress throttle; empty = steady_clock::now.
  using Uhr = std::function<std::chrono::steady_clock::time_point()>;

  // Creates the run's log file for the profile's id.
  Laufkontext(const Datenordner& daten, std::string profil_id, Laufbeobachter& beobachter,
              Uhr uhr = {});

  // A progress report, handed on at most every 100 ms unless forced. `datei`
  // may be any bytes; a report that goes out carries it as lossy text.
  void fortschritt_senden(Phase phase, std::string_view datei, std::uint64_t dateien_fertig,
                          std::uint64_t bytes_fertig, std::uint64_t dateien_gesamt,
                          std::uint64_t bytes_gesamt, bool erzwingen);

  // Counts the outcome, writes the entry to the log and hands it to the observer.
  void datei_buchen(Dateiergebnis ergebnis, std::string_view quelle,
                    std::optional<std::uint64_t> bytes, std::optional<Meldung> meldung);

  // A start or end entry: to the log, then to the observer.
  void eintrag_schreiben(const Eintrag& eintrag);

  Laufbeobachter& beobachter() { return beobachter_; }
  const std::string& profil_id() const { return profil_id_; }
  Summen& summen() { return summen_; }
  const Summen& summen() const { return summen_; }
  const Protokollschreiber& protokoll() const { return protokoll_; }
  // True when a report went out at the last call of fortschritt_senden; the
  // engine checks the target at that rhythm too.
  bool zuletzt_gemeldet() const { return zuletzt_gemeldet_; }

 private:
  Protokollschreiber protokoll_;
  std::string profil_id_;
  std::optional<std::chrono::steady_clock::time_point> letzter_fortschritt_;
  Laufbeobachter& beobachter_;
  Summen summen_;
  bool zuletzt_gemeldet_ = false;
  Uhr uhr_;
};

enum class Entscheidung : std::uint8_t { ersetzen, behalten, abbrechen };

// What to do with an item that exists where the run wants to write: the mode
// decides, or the observer when the mode is `fragen`; `ja_alle` and
// `nein_alle` change the mode for the rest of the run.
Entscheidung ueberschreiben_entscheiden(Ueberschreiben& modus, const Pfad& pfad, bool archiv,
                                        Laufkontext& kontext);

// Whole milliseconds since `start` (0 when the clock reads earlier).
std::uint64_t dauer_ms_seit(std::chrono::steady_clock::time_point start);

}  // namespace korvane
