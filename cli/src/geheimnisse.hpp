#pragma once
// Where a run's secrets come from: the environment, else the credential store.

#include <optional>
#include <string>

#include "korvane/modell/profil.hpp"
#include "korvane/modell/schluesselbund.hpp"
#include "korvane/modell/zielgeheimnis.hpp"

namespace korvane::cli {

// KORVANE_PASSWORT; unset, empty or not valid UTF-8 counts as absent.
std::optional<std::string> umgebungspasswort_lesen();

// The target secret: none for a folder target, else KORVANE_ZIELGEHEIMNIS,
// else the credential store. A new value a service hands out during the
// run replaces one from the store there (`bund` must outlive the result);
// one from the environment is replaced for the run only.
Zielgeheimnis zielgeheimnis_holen(Schluesselbund& bund, const Profil& profil);

// The environment password counts only for a profile that has a password.
std::optional<std::string> archivpasswort_filtern(const std::optional<std::string>& umgebung,
                                                  bool passwort_gesetzt);

// The archive password: the filtered environment value, else the credential
// store when the profile packs with a password.
std::optional<std::string> archivpasswort_holen(Schluesselbund& bund,
                                                const std::optional<std::string>& gefiltert,
                                                const Profil& profil);

}  // namespace korvane::cli
