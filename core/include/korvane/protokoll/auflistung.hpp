#pragma once
// The logs folder: listing newest first, the overview of one log, retention.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/modell/datenordner.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/protokoll/eintrag.hpp"

namespace korvane {

// What one log file tells about its run.
struct Protokolluebersicht {
  Pfad pfad;
  std::optional<Profilangabe> profil;  // of the last start entry
  std::optional<std::string> zeit;     // of the last start entry, as stored
  Vorgang vorgang = Vorgang::sicherung;
  std::optional<Ergebnis> ergebnis;  // of the last end entry
  std::optional<Summen> summen;      // of the last end entry

  // Never fails: an unreadable file gives the path and the defaults.
  static Protokolluebersicht lesen(const Pfad& pfad);
};

// The logs (extension "jsonl", lower case), newest first; with an id only the
// names ending in "_<id>.jsonl". Never fails: a missing folder lists empty.
std::vector<Protokolluebersicht> protokolle_auflisten(const Datenordner& daten,
                                                      const std::optional<std::string>& id);

// The same logs' paths alone, newest first, by their names (no file is read).
std::vector<Pfad> protokollpfade(const Datenordner& daten, const std::optional<std::string>& id);

// Sort key of a log name: the stamp (first 15 bytes of the part before the
// first "_"), the clash counter after it (1 when there is none), the name.
struct Protokollnamenschluessel {
  std::string stempel;
  std::uint32_t zaehler = 1;
  std::string name;
  auto operator<=>(const Protokollnamenschluessel&) const = default;
};

Protokollnamenschluessel protokollname_schluessel(const Pfad& pfad);
// True when `a` is older than `b` by name.
bool protokollnamen_vergleichen(const Pfad& a, const Pfad& b);

// Deletes every log whose last write lies more than `tage` days back (0: none,
// the folder is not touched); a last write in the future stays. Returns the
// number of files deleted; never fails.
std::uint64_t alte_protokolle_loeschen(const Datenordner& daten, std::uint32_t tage);
// The same against a given "now" (100-ns ticks since 1601).
std::uint64_t alte_protokolle_loeschen(const Datenordner& daten, std::uint32_t tage,
                                       plattform::Dateizeit jetzt);

}  // namespace korvane
