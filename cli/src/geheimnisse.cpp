/*
 * Gathers a run's secrets, each from the environment first and the credential store second.
 * umgebungstext treats a variable that is unset, empty or not valid UTF-8 as absent. A folder
 * target needs no target secret, and the environment password counts only after
 * archivpasswort_filtern has let it through.
 */
#include "geheimnisse.hpp"

#include "korvane/plattform/umgebung.hpp"
#include "korvane/text.hpp"

namespace korvane::cli {
namespace {
std::optional<std::string> umgebungstext(const char* name) {
  auto wert = plattform::umgebungsvariable(name);
  if (!wert || wert->empty() || !text::ist_utf8(*wert)) return std::nullopt;
  return wert;
}
}  // namespace

std::optional<std::string> umgebungspasswort_lesen() { return umgebungstext("KORVANE_PASSWORT"); }

Zielgeheimnis zielgeheimnis_holen(Schluesselbund& bund, const Profil& profil) {
  if (profil.ziel.art == "ordner") return std::nullopt;
  if (auto wert = umgebungstext("KORVANE_ZIELGEHEIMNIS")) return Zielgeheimnis(std::move(wert));
  auto wert = zielgeheimnis_lesen(bund, profil);
  if (!wert) return std::nullopt;
  // A value from the store keeps the store and the profile id, so that a new value handed out
  // during the run can be written back there.
  return Zielgeheimnis::aus_schluesselbund(std::move(wert), bund, profil.id);
}

std::optional<std::string> archivpasswort_filtern(const std::optional<std::string>& umgebung,
                                                  bool passwort_gesetzt) {
  if (umgebung && !umgebung->empty() && passwort_gesetzt) return umgebung;
  return std::nullopt;
}

std::optional<std::string> archivpasswort_holen(Schluesselbund& bund,
                                                const std::optional<std::string>& gefiltert,
                                                const Profil& profil) {
  // A filtered environment value is returned even when the profile does not pack.
  if (gefiltert) return gefiltert;
  if (!profil.komprimieren.aktiv || !profil.komprimieren.passwort_gesetzt) return std::nullopt;
  auto wert = bund.geheimnis_lesen(profil.id);
  if (!wert) return std::nullopt;
  return *wert;
}

}  // namespace korvane::cli
