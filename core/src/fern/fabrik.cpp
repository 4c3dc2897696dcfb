// The backend factory: target checks, secrets and application ids, the
// service configuration, and the connection test.

#include "korvane/fern/fabrik.hpp"

#include "korvane/fern/zielangaben.hpp"
#include "korvane/sftp/sftp.hpp"

namespace korvane {
namespace {

Meldung cloud_nicht_eingerichtet(std::string_view dienst) {
  return Meldung::neu("fehler.cloud_nicht_eingerichtet").mit("dienst", std::string(dienst));
}

void schwaerzen(nlohmann::json& wert, const std::string& geheimnis) {
  if (wert.is_string()) {
    std::string& text = wert.get_ref<std::string&>();
    for (std::size_t pos = text.find(geheimnis); pos != std::string::npos; pos = text.find(geheimnis, pos + 3))
      text.replace(pos, geheimnis.size(), "***");
  } else if (wert.is_structured()) {
    for (auto& teil : wert) schwaerzen(teil, geheimnis);
  }
}

template <class T>
std::expected<T, Meldung> geschwaerzt(std::expected<T, Meldung> r, const std::optional<std::string>& geheimnis) {
  if (!r) return std::unexpected(geheimnis_schwaerzen(std::move(r.error()), geheimnis));
  return r;
}

// Passes every call on and every message back through the secret filter.
class Geschuetzt final : public Fernspeicher {
 public:
  Geschuetzt(Fernspeicher_ptr innen, std::string geheimnis) : innen_(std::move(innen)), geheimnis_(std::move(geheimnis)) {}

  std::expected<void, Meldung> verbindung_pruefen() override { return g(innen_->verbindung_pruefen()); }
  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    return g(innen_->metadaten(pfad));
  }
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    return g(innen_->hochladen(pfad, datei));
  }
  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) override {
    return g(innen_->herunterladen(pfad, datei));
  }
  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override {
    return g(innen_->schreiben(pfad, daten));
  }
  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override { return g(innen_->ordner_anlegen(pfad)); }
  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    return g(innen_->auflisten(pfad));
  }
  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) override {
    return g(innen_->loeschen(pfad, ist_ordner));
  }
  bool namen_als_bytes() const override { return innen_->namen_als_bytes(); }
  bool gross_klein_gleich() const override { return innen_->gross_klein_gleich(); }
  bool auflistung_wie_metadaten() const override { return innen_->auflistung_wie_metadaten(); }

 private:
  template <class T>
  std::expected<T, Meldung> g(std::expected<T, Meldung> r) const {
    return geschwaerzt(std::move(r), geheimnis_);
  }

  Fernspeicher_ptr innen_;
  std::optional<std::string> geheimnis_;
};

}  // namespace

std::expected<std::string, Meldung> geheimnis_verlangen(const std::optional<std::string>& geheimnis,
                                                        std::string_view profilname) {
  if (geheimnis && !geheimnis->empty()) return *geheimnis;
  return std::unexpected(Meldung::neu("fehler.zugangsdaten_fehlen").mit("profil", std::string(profilname)));
}

Meldung onedrive_nicht_eingerichtet() { return cloud_nicht_eingerichtet("OneDrive"); }
Meldung google_nicht_eingerichtet() { return cloud_nicht_eingerichtet("Google Drive"); }
Meldung dropbox_nicht_eingerichtet() { return cloud_nicht_eingerichtet("Dropbox"); }

Meldung geheimnis_schwaerzen(Meldung meldung, const std::optional<std::string>& geheimnis) {
  if (!geheimnis || geheimnis->empty()) return meldung;
  for (auto& [name, wert] : meldung.werte) schwaerzen(wert, *geheimnis);
  return meldung;
}

Fernspeicher_ptr geheimnis_schuetzen(Fernspeicher_ptr speicher, const std::optional<std::string>& geheimnis) {
  if (!speicher || !geheimnis || geheimnis->empty()) return speicher;
  return std::make_shared<Geschuetzt>(std::move(speicher), *geheimnis);
}

std::expected<std::pair<std::string, Dienstkonfiguration>, Meldung> dienstkonfiguration_bauen(
    const Profil& profil, const std::optional<std::string>& geheimnis, const Cloudzugang& cloud) {
  const Ziel& ziel = profil.ziel;
  if (auto g = zielangaben_pruefen(ziel); !g) return std::unexpected(std::move(g.error()));
  const auto feld = [&](std::string_view schluessel) { return verbindungsfeld(ziel.verbindung, schluessel); };
  const auto verlangt = [&] { return geheimnis_verlangen(geheimnis, profil.name); };
  using Ergebnis = std::pair<std::string, Dienstkonfiguration>;
  const std::string art = ziel.art;

  if (art == "s3") {
    // The target checks have made sure of bucket and access key.
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    const auto adresse = feld("adresse");
    const std::string region = feld("region").value_or(adresse ? "auto" : "us-east-1");
    Dienstkonfiguration k{{"bucket", *feld("bucket")},
                          {"access_key_id", *feld("zugriffsschluessel")},
                          {"secret_access_key", std::move(*g)},
                          {"disable_config_load", "true"},
                          {"disable_ec2_metadata", "true"},
                          {"root", "/"},
                          {"region", region}};
    if (adresse) k.emplace_back("endpoint", *adresse);
    return Ergebnis{"s3", std::move(k)};
  }
  if (art == "webdav") {
    Dienstkonfiguration k{{"endpoint", *feld("adresse")}, {"root", "/"}};
    if (const auto benutzer = feld("benutzer")) {
      auto g = verlangt();
      if (!g) return std::unexpected(std::move(g.error()));
      k.emplace_back("username", *benutzer);
      k.emplace_back("password", std::move(*g));
    }
    return Ergebnis{"webdav", std::move(k)};
  }
  if (art == "dropbox") {
    const auto zugang = dropbox_zugang(cloud);
    if (!zugang) return std::unexpected(dropbox_nicht_eingerichtet());
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    return Ergebnis{"dropbox",
                    {{"refresh_token", std::move(*g)},
                     {"client_id", zugang->first},
                     {"client_secret", zugang->second},
                     {"root", "/"}}};
  }
  if (art == "onedrive") {
    const auto zugang = onedrive_zugang(cloud);
    if (!zugang) return std::unexpected(onedrive_nicht_eingerichtet());
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    Dienstkonfiguration k{{"refresh_token", std::move(*g)}, {"client_id", zugang->first}, {"root", "/"}};
    if (zugang->second) k.emplace_back("client_secret", *zugang->second);
    return Ergebnis{"onedrive", std::move(k)};
  }
  if (art == "googledrive") {
    const auto zugang = google_zugang(cloud);
    if (!zugang) return std::unexpected(google_nicht_eingerichtet());
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    return Ergebnis{"gdrive",
                    {{"refresh_token", std::move(*g)},
                     {"client_id", zugang->first},
                     {"client_secret", zugang->second},
                     {"root", "/"}}};
  }
  return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", art));
}

std::expected<Fernspeicher_ptr, Meldung> speicher_erstellen(const Profil& profil,
                                                            const std::optional<std::string>& geheimnis,
                                                            const Cloudzugang& cloud) {
  if (profil.ziel.art == "sftp") {
    if (auto g = zielangaben_pruefen(profil.ziel); !g) return std::unexpected(std::move(g.error()));
    auto sftp = sftp_verbinden(profil.ziel, geheimnis);
    if (!sftp) return std::unexpected(geheimnis_schwaerzen(std::move(sftp.error()), geheimnis));
    return Fernspeicher_ptr(std::move(*sftp));
  }
  auto konfiguration = dienstkonfiguration_bauen(profil, geheimnis, cloud);
  if (!konfiguration) return std::unexpected(std::move(konfiguration.error()));
  return geschwaerzt(dienstspeicher_bauen(konfiguration->first, konfiguration->second), geheimnis);
}

std::expected<Fernspeicher_ptr, Meldung> speicher_oeffnen(const Profil& profil, const Laufoptionen& optionen,
                                                          const Speicherfabrik& fabrik) {
  const auto& geheimnis = optionen.zielgeheimnis;
  auto speicher = geschwaerzt(fabrik(profil, geheimnis, optionen.einstellungen.cloud), geheimnis);
  if (!speicher) return speicher;
  Fernspeicher_ptr geschuetzt = geheimnis_schuetzen(std::move(*speicher), geheimnis);
  if (auto v = geschuetzt->verbindung_pruefen(); !v) return std::unexpected(std::move(v.error()));
  return geschuetzt;
}

std::expected<std::optional<std::string>, Meldung> verbindung_testen(const Profil& profil,
                                                                     const std::optional<std::string>& geheimnis,
                                                                     const Cloudzugang& cloud) {
  if (auto g = zielangaben_pruefen(profil.ziel); !g) return std::unexpected(std::move(g.error()));
  if (profil.ziel.art == "ordner") return std::nullopt;
  if (profil.ziel.art == "sftp") {
    auto sftp = sftp_verbinden(profil.ziel, geheimnis);
    if (!sftp) return std::unexpected(geheimnis_schwaerzen(std::move(sftp.error()), geheimnis));
    if (auto v = (*sftp)->verbindung_pruefen(); !v)
      return std::unexpected(geheimnis_schwaerzen(std::move(v.error()), geheimnis));
    return (*sftp)->beobachteter_fingerabdruck();
  }
  auto speicher = speicher_erstellen(profil, geheimnis, cloud);
  if (!speicher) return std::unexpected(std::move(speicher.error()));
  if (auto v = (*speicher)->verbindung_pruefen(); !v)
    return std::unexpected(geheimnis_schwaerzen(std::move(v.error()), geheimnis));
  return std::nullopt;
}

}  // namespace korvane
