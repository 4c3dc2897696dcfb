// The checks that refuse a profile before anything is copied.

#include <utility>

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/text.hpp"

namespace korvane {

std::expected<std::vector<std::string>, Meldung> quellen_pruefen(const Profil& profil) {
  if (profil.schema > 1) return std::unexpected(Meldung::neu("fehler.profil_zu_neu").mit("profil", profil.name));
  auto quellen = pfad::quellen_bereinigen(profil.quellen);
  if (!quellen) return std::unexpected(std::move(quellen.error()));
  if (quellen->empty()) return std::unexpected(Meldung::neu("fehler.keine_auswahl"));
  return quellen;
}

namespace {

std::optional<Meldung> namensgleichheit(const Profil& profil, const std::vector<std::string>& quellen) {
  if (profil.ziel.ablage != Ablage::ordnername) return std::nullopt;
  if (auto name = pfad::doppelter_ordnername(quellen))
    return Meldung::neu("fehler.ablage_namensgleich").mit("name", std::move(*name));
  return std::nullopt;
}

// `pfad` is `basis` or lies below it, compared component by component.
bool beginnt_mit(const Pfad& pfad, const Pfad& basis) {
  auto teil = pfad.begin();
  for (const Pfad& b : basis) {
    if (teil == pfad.end() || pfad::vergleichsform(teil->native()) != pfad::vergleichsform(b.native()))
      return false;
    ++teil;
  }
  return true;
}

// The target lies in `quelle` by its text or, when both exist, by where the
// file system resolves them (a link on the way into a source).
bool ziel_in_quelle(const std::string& ziel_vergleich, const std::optional<Pfad>& ziel_kanonisch,
                    const std::string& quelle) {
  const std::string quelle_vergleich = pfad::vergleichsform(quelle);
  if (ziel_vergleich == quelle_vergleich || pfad::liegt_unter(ziel_vergleich, quelle_vergleich)) return true;
  if (!ziel_kanonisch) return false;
  const auto quelle_kanonisch = plattform::kanonisch(Pfad(quelle));
  return quelle_kanonisch && beginnt_mit(*ziel_kanonisch, *quelle_kanonisch);
}

// `quelle` is the target or lies inside it: by its text, or by the folders
// on its way as the file system resolves them (a link, a bind mount).
bool quelle_in_ziel(const std::string& quelle, const std::string& ziel_vergleich,
                    const std::optional<plattform::Metadaten>& ziel) {
  const std::string quelle_vergleich = pfad::vergleichsform(quelle);
  if (quelle_vergleich == ziel_vergleich || pfad::liegt_unter(quelle_vergleich, ziel_vergleich)) return true;
  if (!ziel) return false;
  Pfad p = plattform::kanonisch(Pfad(quelle)).value_or(Pfad(quelle));
  for (;;) {
    const auto m = plattform::metadaten(p, true);
    if (m && m->art == plattform::Eintragsart::ordner && m->geraet == ziel->geraet && m->knoten == ziel->knoten)
      return true;
    const Pfad eltern = p.parent_path();
    if (eltern.empty() || eltern == p) return false;
    p = eltern;
  }
}

}  // namespace

bool liegt_in_ordner(const std::string& pfad, const std::string& ordner) {
  std::optional<plattform::Metadaten> meta;
  if (auto m = plattform::metadaten(Pfad(ordner), true); m && m->art == plattform::Eintragsart::ordner) meta = *m;
  return quelle_in_ziel(pfad, pfad::vergleichsform(ordner), meta);
}

std::expected<GeprueftesProfil, Meldung> profil_validieren(const Profil& profil,
                                                           const Einstellungen& einstellungen) {
  auto quellen = quellen_pruefen(profil);
  if (!quellen) return std::unexpected(std::move(quellen.error()));

  std::string zielordner = pfad::normalisieren(profil.ziel.pfad);
  if (zielordner.empty() || !pfad::ist_absolut(zielordner))
    return std::unexpected(Meldung::neu("fehler.ziel_ungueltig"));
  // Taken as written, ".." would put the copies somewhere else than the text says.
  if (pfad::hat_punktbestandteil(zielordner))
    return std::unexpected(Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", zielordner));

  const std::string ziel_vergleich = pfad::vergleichsform(zielordner);
  const std::optional<Pfad> ziel_kanonisch = plattform::kanonisch(Pfad(zielordner));
  for (const std::string& quelle : *quellen)
    if (ziel_in_quelle(ziel_vergleich, ziel_kanonisch, quelle))
      return std::unexpected(Meldung::neu("fehler.ziel_in_quelle").mit("pfad", zielordner));
  // The deletion in the target would take a source inside it for stale copies.
  std::optional<plattform::Metadaten> ziel_meta;
  if (auto m = plattform::metadaten(Pfad(zielordner), true); m && m->art == plattform::Eintragsart::ordner)
    ziel_meta = *m;
  for (const std::string& quelle : *quellen)
    if (quelle_in_ziel(quelle, ziel_vergleich, ziel_meta))
      return std::unexpected(Meldung::neu("fehler.quelle_im_ziel").mit("pfad", quelle));

  if (auto m = namensgleichheit(profil, *quellen)) return std::unexpected(std::move(*m));

  const auto& temp = einstellungen.temp_verzeichnis;
  if (profil.komprimieren.aktiv && temp && !text::ist_leer_oder_leerraum(*temp) &&
      pfad::vergleichsform(pfad::normalisieren(*temp)) == ziel_vergleich)
    return std::unexpected(Meldung::neu("fehler.temp_gleich_ziel").mit("pfad", zielordner));

  return GeprueftesProfil{std::move(*quellen), std::move(zielordner)};
}

std::expected<std::vector<std::string>, Meldung> fernlauf_pruefen(const Profil& profil) {
  auto quellen = quellen_pruefen(profil);
  if (!quellen) return quellen;
  if (auto m = namensgleichheit(profil, *quellen)) return std::unexpected(std::move(*m));
  return quellen;
}

}  // namespace korvane
