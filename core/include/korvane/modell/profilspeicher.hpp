#pragma once
// The profile files in the data folder's "profile" folder.

#include <expected>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane {

struct Profilliste {
  std::vector<Profil> profile;      // sorted by lower-case name, then id
  std::vector<Meldung> probleme;    // "fehler.profil_beschaedigt" {datei}, in listing order
};

Profilliste profile_laden(const Datenordner& daten);
// By name: trimmed, compared in lower case. "fehler.profil_nicht_gefunden" {profil}.
std::expected<Profil, Meldung> profil_finden(const Datenordner& daten, std::string_view name);
// Through atomar_speichern; "fehler.unbekannt" {details} on failure.
std::expected<void, Meldung> profil_speichern(const Datenordner& daten, const Profil& profil);
// The path of a profile's file ("<id>.json" in the profile folder).
Pfad profildatei(const Datenordner& daten, std::string_view id);

}  // namespace korvane
