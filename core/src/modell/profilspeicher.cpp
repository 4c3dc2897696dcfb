#include "korvane/modell/profilspeicher.hpp"

#include <algorithm>

#include "korvane/text.hpp"

namespace korvane {
namespace {

Meldung beschaedigt(const Pfad& datei) {
  return Meldung::neu("fehler.profil_beschaedigt").mit("datei", text::pfad_text(datei));
}

}  // namespace

Profilliste profile_laden(const Datenordner& daten) {
  Profilliste liste;
  const Pfad ordner = daten.profilordner();
  auto eintraege = plattform::ordner_auflisten(ordner, /*nur_art=*/true);
  if (!eintraege) return liste;

  for (const auto& eintrag : *eintraege) {
    const auto stamm = text::stamm_mit_endung(eintrag.name, "json");
    if (!stamm) continue;
    const Pfad datei = ordner / eintrag.name;
    // The id is the file's stem; a name that is no valid text cannot be an
    // id (it could not be named, logged or stored in the credential store).
    if (!text::ist_utf8(eintrag.name)) {
      liste.probleme.push_back(beschaedigt(datei));
      continue;
    }
    auto inhalt = plattform::datei_lesen(datei);
    if (!inhalt || !text::ist_utf8(*inhalt)) {
      liste.probleme.push_back(beschaedigt(datei));
      continue;
    }
    auto profil = profil_aus_json(*inhalt);
    if (!profil) {
      liste.probleme.push_back(beschaedigt(datei));
      continue;
    }
    profil->id = std::string(*stamm);  // the id stored inside the file is never used
    liste.profile.push_back(std::move(*profil));
  }

  struct Sortiert {
    std::string name;
    std::size_t index;
  };
  std::vector<Sortiert> schluessel;
  schluessel.reserve(liste.profile.size());
  for (std::size_t i = 0; i < liste.profile.size(); ++i)
    schluessel.push_back({text::klein(liste.profile[i].name), i});
  std::stable_sort(schluessel.begin(), schluessel.end(), [&](const Sortiert& a, const Sortiert& b) {
    if (a.name != b.name) return a.name < b.name;
    return liste.profile[a.index].id < liste.profile[b.index].id;
  });
  std::vector<Profil> sortiert;
  sortiert.reserve(schluessel.size());
  for (const auto& s : schluessel) sortiert.push_back(std::move(liste.profile[s.index]));
  liste.profile = std::move(sortiert);
  return liste;
}

std::expected<Profil, Meldung> profil_finden(const Datenordner& daten, std::string_view name) {
  const std::string_view gesucht = text::trimmen(name);
  const std::string klein = text::klein(gesucht);
  auto liste = profile_laden(daten);
  for (auto& p : liste.profile)
    if (text::klein(p.name) == klein) return std::move(p);
  return std::unexpected(
      Meldung::neu("fehler.profil_nicht_gefunden").mit("profil", std::string(gesucht)));
}

Pfad profildatei(const Datenordner& daten, std::string_view id) {
  return daten.profilordner() / (std::string(id) + ".json");
}

std::expected<void, Meldung> profil_speichern(const Datenordner& daten, const Profil& profil) {
  // An id is a file stem; anything that would leave the profile folder or
  // cut the name short is refused rather than written somewhere else.
  if (profil.id.find('/') != std::string::npos || profil.id.find('\0') != std::string::npos)
    return std::unexpected(unbekannter_fehler(plattform::OsFehler::eigener(
        plattform::Fehlerart::unbekannt, "invalid profile id: " + text::verlustbehaftet(profil.id))));
  if (auto r = atomar_speichern(profildatei(daten, profil.id), profil_als_json(profil)); !r)
    return std::unexpected(unbekannter_fehler(r.error()));
  return {};
}

}  // namespace korvane
