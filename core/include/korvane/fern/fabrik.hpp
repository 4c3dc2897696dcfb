#pragma once
// From a profile's target to an open storage backend, and the connection test.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/lauf/lauf.hpp"
#include "korvane/meldung.hpp"
#include "korvane/modell/einstellungen.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/modell/zielgeheimnis.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

// A present, non-empty secret unchanged; else "fehler.zugangsdaten_fehlen" {profil}.
std::expected<std::string, Meldung> geheimnis_verlangen(const std::optional<std::string>& geheimnis,
                                                        std::string_view profilname);

// "fehler.cloud_nicht_eingerichtet" for each of the three cloud services.
Meldung onedrive_nicht_eingerichtet();
Meldung google_nicht_eingerichtet();
Meldung dropbox_nicht_eingerichtet();

// The service name and its configuration pairs for a target of a
// storage-service kind (webdav, s3, onedrive, googledrive, dropbox), without
// contacting anything: the target checks, then the first missing
// application id or secret. Any other kind, "sftp" and "ordner" included,
// gives "fehler.zielart_unbekannt".
std::expected<std::pair<std::string, Dienstkonfiguration>, Meldung> dienstkonfiguration_bauen(
    const Profil& profil, const std::optional<std::string>& geheimnis, const Cloudzugang& cloud);

// A new backend for the profile's target with the secret's newest value;
// for SFTP the connection is made and the login done. A new refresh token
// a cloud service hands out goes into `geheimnis`. Messages of building
// never carry the secret.
std::expected<Fernspeicher_ptr, Meldung> speicher_erstellen(const Profil& profil, const Zielgeheimnis& geheimnis,
                                                            const Cloudzugang& cloud);

// The texts the target secret can come back as in a server's answer, in
// any encoding: the secret itself and, for a WebDAV target with a user
// name, "user:secret" (what the request's Authorization header carries in
// Base64). None without a secret. For a shared secret, those of every value
// it has had.
std::vector<std::string> geheimnisformen(const Profil& profil, const std::optional<std::string>& geheimnis);
std::vector<std::string> geheimnisformen(const Profil& profil, const Zielgeheimnis& geheimnis);

// The message with each form in its texts replaced by "***" wherever it
// shows, also encoded (text::schwaerzen): whatever a backend or a server
// puts into an error text, a secret never reaches output, logs or the
// profile.
Meldung geheimnis_schwaerzen(Meldung meldung, std::vector<std::string> formen);
Meldung geheimnis_schwaerzen(Meldung meldung, const std::optional<std::string>& geheimnis);

// The backend with every message it returns passed through
// geheimnis_schwaerzen with the forms of every value the secret has had so far.
Fernspeicher_ptr geheimnis_schuetzen(Fernspeicher_ptr speicher, const Profil& profil, const Zielgeheimnis& geheimnis);

// What builds a run's backend: speicher_erstellen, or a stand-in in tests.
using Speicherfabrik =
    std::function<std::expected<Fernspeicher_ptr, Meldung>(const Profil&, const Zielgeheimnis&, const Cloudzugang&)>;

// Builds with `fabrik`; the first backend built is also kept in `gemerkt`,
// so that what follows a run (the log copy) can go over the run's own
// connection instead of a new login.
Speicherfabrik verbindung_merken(Speicherfabrik fabrik, Fernspeicher_ptr& gemerkt);

// The backend of a remote run, built with the options' secret (shared by
// every backend of the run) and settings; it has passed verbindung_pruefen.
std::expected<Fernspeicher_ptr, Meldung> speicher_oeffnen(const Profil& profil, const Laufoptionen& optionen,
                                                          const Speicherfabrik& fabrik = speicher_erstellen);

// The connection test behind `verbindung`: for SFTP the fingerprint the
// server showed (empty when none was seen), else none. A folder target
// passes without anything being contacted.
std::expected<std::optional<std::string>, Meldung> verbindung_testen(const Profil& profil,
                                                                     const Zielgeheimnis& geheimnis,
                                                                     const Cloudzugang& cloud);

}  // namespace korvane
