#pragma once
// The restore run and the restore from plain copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvane/lauf/lauf.hpp"
#include "korvane/plattform/dateien.hpp"

namespace korvane {

// The whole restore of one profile; never fails and never changes the profile.
Laufergebnis wiederherstellung_ausfuehren(const Profil& profil, const Laufoptionen& optionen,
                                          Laufbeobachter& beobachter, Vorgang vorgang,
                                          const Wiederherstellungsoptionen& wiederherstellung);

// Checks the profile and the options and restores from copies or the archive.
Laufausgang wiederherstellung_durchfuehren(const Profil& profil, const Laufoptionen& optionen,
                                           const Wiederherstellungsoptionen& wiederherstellung,
                                           Laufkontext& kontext);

// Walks the mirrored tree of each source and copies every file back.
Laufausgang aus_kopien_wiederherstellen(Ablage ablage, bool pruefen, const std::vector<std::string>& quellen,
                                        const Pfad& zielordner, const std::optional<Pfad>& nach,
                                        Ueberschreiben& modus, Laufkontext& kontext);

// One file to restore, collected before anything is written.
struct Wiederherstellungsposten {
  Pfad sicherung;  // the backed-up copy
  std::uint64_t groesse = 0;
  std::optional<plattform::Dateizeit> geaendert;
  Pfad ziel;  // where it goes
};

// A folder a restore makes, with the permission bits of its backed-up copy.
struct Wiederherstellungsordner {
  Pfad ziel;
  std::uint32_t rechte = 0;
};

// Collects a backed-up folder (whose permission bits are `rechte`): its
// destination folder (before its content) into `ordner`, every file below
// it into `posten`; links and part files are left out, entries in byte
// order of their names. A folder that cannot be listed stays in `ordner`
// with nothing below it.
void sicherungsbaum_erfassen(const Pfad& sicherung, std::uint32_t rechte, const Pfad& ziel,
                             std::vector<Wiederherstellungsposten>& posten,
                             std::vector<Wiederherstellungsordner>& ordner);

}  // namespace korvane
