#pragma once
// The command anmelden: browser sign-in for a cloud target.

#include <chrono>
#include <expected>

#include "korvane/anmeldung/anmeldung.hpp"
#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/modell/schluesselbund.hpp"
#include "korvane/sprache.hpp"

namespace korvane::cli {

// Shows the sign-in address (event "anmeldung" under --json, else the two
// lines, also under --still), waits for the browser and stores the refresh
// token as the profile's target secret.
std::expected<void, Meldung> anmelden_abschliessen(bool json, const Sprache& sprache, const Profil& profil,
                                                   Anmeldung anmeldung, Schluesselbund& bund);

// How long anmelden waits for the browser (600 s). For test programs only.
void anmeldefrist_ersetzen(std::chrono::milliseconds frist);

}  // namespace korvane::cli
