#pragma once
// The backup run, the check run and the deletion in the target.

#include <expected>
#include <vector>

#include "korvane/plattform/ordner.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/lauf/lauf.hpp"

namespace korvane {

// The whole backup of one profile. Never fails: every problem ends up in the
// result. Sets `letztes_ergebnis` (and for success `letzte_sicherung`) in the
// profile and writes them back when the profile file still exists.
Laufergebnis sicherung_ausfuehren(Profil& profil, const Laufoptionen& optionen,
                                  Laufbeobachter& beobachter);

// Validation and scan without copying: the totals, or why the profile cannot
// be backed up.
std::expected<Zaehler, Meldung> profil_pruefen(const Profil& profil, const Einstellungen& einstellungen);

// Removes from the target what the completely scanned source folders no
// longer hold; books every deleted or undeletable file. The target is walked
// from its open root `wurzel` (at `zielordner`) without following a link.
void im_ziel_loeschen(const std::vector<ErfassteQuelle>& quellen, const plattform::Ordner& wurzel,
                      const Pfad& zielordner, Laufkontext& kontext);

}  // namespace korvane
