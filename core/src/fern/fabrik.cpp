// The backend factory: target checks, secrets and application ids, the
// service configuration, and the connection test.

#include "korvane/fern/fabrik.hpp"

#include <algorithm>

#include "korvane/fern/zielangaben.hpp"
#include "korvane/sftp/sftp.hpp"
#include "korvane/speicher/weiterleitung.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// Connects to the SFTP target's server; `geheimnis` is the password, or the
// key file's passphrase when a key file is set.
std::expected<std::shared_ptr<SftpSpeicher>, Meldung> sftp_verbinden(const Ziel& ziel,
                                                                     const std::optional<std::string>& geheimnis) {
  // A failure here passes through unfiltered; both callers run the error through the secret filter
  // themselves.
  auto zugang = sftp_zugang_lesen(ziel, geheimnis);
  if (!zugang) return std::unexpected(zugang.error());
  return sftp_verbindung_aufbauen(std::move(*zugang));
}

Meldung cloud_nicht_eingerichtet(std::string_view dienst) {
  return Meldung::neu("fehler.cloud_nicht_eingerichtet").mit("dienst", std::string(dienst));
}

// Walks a JSON value recursively. Strings are rewritten by text::schwaerzen against every form,
// and arrays and objects are descended into element by element. Numbers, booleans and null stay as
// they are.
void schwaerzen(nlohmann::json& wert, const std::vector<std::string>& geheimnisse) {
  if (wert.is_string()) {
    std::string& text = wert.get_ref<std::string&>();
    text = text::schwaerzen(text, geheimnisse);
  } else if (wert.is_structured()) {
    for (auto& teil : wert) schwaerzen(teil, geheimnisse);
  }
}

// An application's id and, where the service has one, its secret.
using Anwendungszugang = std::optional<std::pair<std::string, std::optional<std::string>>>;

// Adapts an accessor whose result holds an id and a plain secret, wrapping that secret in an
// optional. This gives all CLOUDDIENSTE entries the same function-pointer type.
template <auto zugang_von>
Anwendungszugang zugang_mit_geheimnis(const Cloudzugang& cloud) {
  auto z = zugang_von(cloud);
  if (!z) return std::nullopt;
  return std::pair{std::move(z->first), std::optional<std::string>(std::move(z->second))};
}

// The three cloud services: the target kind, the service's name, the name
// users read, the application the program signs in as, and whether that
// application may go without a secret (a public client).
struct Clouddienst {
  std::string_view art;
  std::string_view dienst;
  std::string_view anzeige;
  Anwendungszugang (*zugang)(const Cloudzugang&);
  // When false, dienstkonfiguration_bauen always writes a client_secret entry. When true, it
  // writes one only if the access has a secret.
  bool geheimnis_freiwillig;
};

// ziel.art is compared with art, and dienst becomes the backend name. A "googledrive" target, for
// example, yields the backend "gdrive".
constexpr Clouddienst CLOUDDIENSTE[] = {
    {"dropbox", "dropbox", "Dropbox", zugang_mit_geheimnis<dropbox_zugang>, false},
    {"onedrive", "onedrive", "OneDrive", onedrive_zugang, true},
    {"googledrive", "gdrive", "Google Drive", zugang_mit_geheimnis<google_zugang>, false},
};

// A success passes through untouched; only the error message is filtered.
template <class T>
std::expected<T, Meldung> geschwaerzt(std::expected<T, Meldung> r, const std::vector<std::string>& formen) {
  if (!r) return std::unexpected(geheimnis_schwaerzen(std::move(r.error()), formen));
  return r;
}

// Passes every call on and every message back through the secret filter,
// with every value the secret has had by then.
class Geschuetzt final : public Fernspeicher_weiterleitung {
 public:
  Geschuetzt(Fernspeicher_ptr innen, Profil profil, Zielgeheimnis geheimnis)
      : Fernspeicher_weiterleitung(std::move(innen)), profil_(std::move(profil)), geheimnis_(std::move(geheimnis)) {}

  // The second connection is wrapped as well, so its errors are filtered too. A null from the
  // inner store stays null.
  Fernspeicher_ptr zweitverbindung(std::stop_token abbruch) override {
    Fernspeicher_ptr zweite = innen_->zweitverbindung(std::move(abbruch));
    return zweite ? std::make_shared<Geschuetzt>(std::move(zweite), profil_, geheimnis_) : nullptr;
  }

 private:
  // The forms are computed anew from the stored profile and secret for each error, not once at
  // construction.
  Meldung fehler_weitergeben(Meldung fehler) const override {
    return geheimnis_schwaerzen(std::move(fehler), geheimnisformen(profil_, geheimnis_));
  }

  Profil profil_;
  Zielgeheimnis geheimnis_;
};

}  // namespace

std::expected<std::string, Meldung> geheimnis_verlangen(const std::optional<std::string>& geheimnis,
                                                        std::string_view profilname) {
  // An empty string counts as missing, the same as no value; the error names the profile.
  if (geheimnis && !geheimnis->empty()) return *geheimnis;
  return std::unexpected(Meldung::neu("fehler.zugangsdaten_fehlen").mit("profil", std::string(profilname)));
}

Meldung onedrive_nicht_eingerichtet() { return cloud_nicht_eingerichtet("OneDrive"); }
Meldung google_nicht_eingerichtet() { return cloud_nicht_eingerichtet("Google Drive"); }
Meldung dropbox_nicht_eingerichtet() { return cloud_nicht_eingerichtet("Dropbox"); }

// An absent or empty secret gives no forms. A WebDAV target with a user name adds "user:secret" as
// well: user "u" with secret "p" gives "p" and "u:p".
std::vector<std::string> geheimnisformen(const Profil& profil, const std::optional<std::string>& geheimnis) {
  std::vector<std::string> formen;
  if (!geheimnis || geheimnis->empty()) return formen;
  formen.push_back(*geheimnis);
  if (profil.ziel.art == "webdav")
    if (const auto benutzer = verbindungsfeld(profil.ziel.verbindung, "benutzer"))
      formen.push_back(*benutzer + ":" + *geheimnis);
  return formen;
}

// Concatenates the forms of each value that alle_werte returns, in that order; duplicates are
// kept.
std::vector<std::string> geheimnisformen(const Profil& profil, const Zielgeheimnis& geheimnis) {
  std::vector<std::string> formen;
  for (const std::string& wert : geheimnis.alle_werte())
    for (std::string& form : geheimnisformen(profil, wert)) formen.push_back(std::move(form));
  return formen;
}

// Empty forms are dropped first. If none remain, the message comes back unchanged. Only the values
// in meldung.werte are filtered; their names stay as they are.
Meldung geheimnis_schwaerzen(Meldung meldung, std::vector<std::string> formen) {
  std::erase_if(formen, [](const std::string& f) { return f.empty(); });
  if (formen.empty()) return meldung;
  for (auto& [name, wert] : meldung.werte) schwaerzen(wert, formen);
  return meldung;
}

// No value means no filtering. An empty string reaches the overload above and is dropped there.
Meldung geheimnis_schwaerzen(Meldung meldung, const std::optional<std::string>& geheimnis) {
  if (!geheimnis) return meldung;
  return geheimnis_schwaerzen(std::move(meldung), std::vector<std::string>{*geheimnis});
}

// A null store is returned as it is, without a wrapper.
Fernspeicher_ptr geheimnis_schuetzen(Fernspeicher_ptr speicher, const Profil& profil, const Zielgeheimnis& geheimnis) {
  if (!speicher) return speicher;
  return std::make_shared<Geschuetzt>(std::move(speicher), profil, geheimnis);
}

// The target data is checked before anything else. The result is the backend name and its
// key-value list. S3 and the cloud services always require the secret, WebDAV only when a user
// name is set, and any other kind ends in fehler.zielart_unbekannt.
std::expected<std::pair<std::string, Dienstkonfiguration>, Meldung> dienstkonfiguration_bauen(
    const Profil& profil, const std::optional<std::string>& geheimnis, const Cloudzugang& cloud) {
  const Ziel& ziel = profil.ziel;
  if (auto g = zielangaben_pruefen(ziel); !g) return std::unexpected(std::move(g.error()));
  const auto feld = [&](std::string_view schluessel) { return verbindungsfeld(ziel.verbindung, schluessel); };
  // Called only in the branches that need a secret, so a WebDAV target without a user works with
  // no secret at all.
  const auto verlangt = [&] { return geheimnis_verlangen(geheimnis, profil.name); };
  using Ergebnis = std::pair<std::string, Dienstkonfiguration>;
  const std::string art = ziel.art;

  if (art == "s3") {
    // The target checks have made sure of bucket and access key.
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    const auto adresse = feld("adresse");
    // An explicit region wins. Otherwise a custom address gives "auto" and no address gives
    // "us-east-1".
    const std::string region = feld("region").value_or(adresse ? "auto" : "us-east-1");
    Dienstkonfiguration k{{"bucket", *feld("bucket")},
                          {"access_key_id", *feld("zugriffsschluessel")},
                          {"secret_access_key", std::move(*g)},
                          {"root", "/"},
                          {"region", region}};
    if (adresse) k.emplace_back("endpoint", *adresse);
    return Ergebnis{"s3", std::move(k)};
  }
  if (art == "webdav") {
    Dienstkonfiguration k{{"endpoint", *feld("adresse")}, {"root", "/"}};
    // The user name and password are added only together, and only when a user name is set.
    if (const auto benutzer = feld("benutzer")) {
      auto g = verlangt();
      if (!g) return std::unexpected(std::move(g.error()));
      k.emplace_back("username", *benutzer);
      k.emplace_back("password", std::move(*g));
    }
    return Ergebnis{"webdav", std::move(k)};
  }
  for (const Clouddienst& c : CLOUDDIENSTE) {
    if (art != c.art) continue;
    const auto zugang = c.zugang(cloud);
    // The application access is checked before the user's secret, so a missing registration is
    // reported even when the refresh token is missing as well.
    if (!zugang) return std::unexpected(cloud_nicht_eingerichtet(c.anzeige));
    auto g = verlangt();
    if (!g) return std::unexpected(std::move(g.error()));
    const auto& [id, anwendungsgeheimnis] = *zugang;
    Dienstkonfiguration k{{"refresh_token", std::move(*g)}, {"client_id", id}};
    // A required application secret stands before the root, an optional one after it.
    if (!c.geheimnis_freiwillig) k.emplace_back("client_secret", *anwendungsgeheimnis);
    k.emplace_back("root", "/");
    // OneDrive without an application secret ends with refresh_token, client_id, root. Dropbox
    // gives refresh_token, client_id, client_secret, root.
    if (c.geheimnis_freiwillig && anwendungsgeheimnis) k.emplace_back("client_secret", *anwendungsgeheimnis);
    return Ergebnis{std::string(c.dienst), std::move(k)};
  }
  return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", art));
}

std::expected<Fernspeicher_ptr, Meldung> speicher_erstellen(const Profil& profil, const Zielgeheimnis& geheimnis,
                                                            const Cloudzugang& cloud) {
  // SFTP connects directly, without the service configuration. Its error is filtered with the
  // forms of every value of the secret, not only the current one.
  const std::optional<std::string> wert = geheimnis.wert();
  if (profil.ziel.art == "sftp") {
    if (auto g = zielangaben_pruefen(profil.ziel); !g) return std::unexpected(std::move(g.error()));
    auto sftp = sftp_verbinden(profil.ziel, wert);
    if (!sftp) return std::unexpected(geheimnis_schwaerzen(std::move(sftp.error()), geheimnisformen(profil, geheimnis)));
    return Fernspeicher_ptr(std::move(*sftp));
  }
  // On success, the backend name and configuration go to dienstspeicher_bauen, whose failure is
  // filtered with every form of the secret.
  auto konfiguration = dienstkonfiguration_bauen(profil, wert, cloud);
  if (!konfiguration) return std::unexpected(std::move(konfiguration.error()));
  // A cloud service may answer a token refresh with a new refresh token;
  // geheimnis.bei_erneuerung() takes it for every later backend and the store.
  Dienstgrenzen grenzen;
  grenzen.neuer_refresh_token = geheimnis.bei_erneuerung();
  return geschwaerzt(dienstspeicher_bauen(konfiguration->first, konfiguration->second, grenzen),
                     geheimnisformen(profil, geheimnis));
}

// Remembers the first store the wrapped factory creates successfully; later ones do not replace
// it. gemerkt is captured by reference, so it must outlive the returned factory. The store kept is
// the one the factory returned, before speicher_oeffnen wraps it.
Speicherfabrik verbindung_merken(Speicherfabrik fabrik, Fernspeicher_ptr& gemerkt) {
  return [fabrik = std::move(fabrik), &gemerkt](const Profil& profil, const Zielgeheimnis& geheimnis,
                                                 const Cloudzugang& cloud) {
    auto speicher = fabrik(profil, geheimnis, cloud);
    if (speicher && !gemerkt) gemerkt = *speicher;
    return speicher;
  };
}

std::expected<Fernspeicher_ptr, Meldung> speicher_oeffnen(const Profil& profil, const Laufoptionen& optionen,
                                                          const Speicherfabrik& fabrik) {
  const Zielgeheimnis& geheimnis = optionen.zielgeheimnis;
  auto speicher = fabrik(profil, geheimnis, optionen.einstellungen.cloud);
  // Factory errors are filtered here, because the store's own wrapper does not exist yet.
  if (!speicher) return std::unexpected(geheimnis_schwaerzen(std::move(speicher.error()), geheimnisformen(profil, geheimnis)));
  Fernspeicher_ptr geschuetzt = geheimnis_schuetzen(std::move(*speicher), profil, geheimnis);
  // The check runs through the wrapper, whose fehler_weitergeben already filters its error, so it
  // is returned without a second pass.
  if (auto v = geschuetzt->verbindung_pruefen(); !v) return std::unexpected(std::move(v.error()));
  return geschuetzt;
}

std::expected<std::optional<std::string>, Meldung> verbindung_testen(const Profil& profil,
                                                                     const Zielgeheimnis& geheimnis,
                                                                     const Cloudzugang& cloud) {
  if (auto g = zielangaben_pruefen(profil.ziel); !g) return std::unexpected(std::move(g.error()));
  // A local folder target passes once its fields are checked; there is nothing to connect to.
  if (profil.ziel.art == "ordner") return std::nullopt;
  const auto geschwaerzt_ = [&](Meldung m) { return geheimnis_schwaerzen(std::move(m), geheimnisformen(profil, geheimnis)); };
  if (profil.ziel.art == "sftp") {
    auto sftp = sftp_verbinden(profil.ziel, geheimnis.wert());
    if (!sftp) return std::unexpected(geschwaerzt_(std::move(sftp.error())));
    if (auto v = (*sftp)->verbindung_pruefen(); !v) return std::unexpected(geschwaerzt_(std::move(v.error())));
    // A successful SFTP test returns the fingerprint the connection observed, for the caller to
    // show or keep.
    return (*sftp)->beobachteter_fingerabdruck();
  }
  // speicher_erstellen already filters its own errors, so they are passed on unchanged. A
  // successful cloud or WebDAV test yields no value.
  auto speicher = speicher_erstellen(profil, geheimnis, cloud);
  if (!speicher) return std::unexpected(std::move(speicher.error()));
  if (auto v = (*speicher)->verbindung_pruefen(); !v) return std::unexpected(geschwaerzt_(std::move(v.error())));
  return std::nullopt;
}

}  // namespace korvane
