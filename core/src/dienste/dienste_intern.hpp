#pragma once
// What the services of the storage-service backend share besides the HTTP
// layer: configuration lookup and turning answers into error texts.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dienste/http.hpp"
#include "korvane/dienste/dienstspeicher.hpp"

namespace korvane::dienste {

// The last value of `schluessel`, when present.
std::optional<std::string> konfig_wert(const Dienstkonfiguration& paare, std::string_view schluessel);

// "HTTP 403 Forbidden: SignatureDoesNotMatch: ..." from an answer's status
// and the service's own error code and message in its body.
std::string antwort_fehlertext(const Antwort& antwort);

// An item operation's outcome: a transport failure or a status other than
// 2xx becomes "datei.fehler_unbekannt" {details}.
std::expected<void, Meldung> datei_ergebnis(const std::expected<Antwort, std::string>& antwort);

// The pieces of a root ("/", "/a/b", "a/b/"), empty pieces dropped.
std::vector<std::string> wurzelteile(std::string_view wurzel);

// The pieces of a remote path (split at "/").
std::vector<std::string> pfadteile(std::string_view pfad);

std::expected<Fernspeicher_ptr, std::string> webdav_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);
std::expected<Fernspeicher_ptr, std::string> s3_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);
std::expected<Fernspeicher_ptr, std::string> onedrive_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);
std::expected<Fernspeicher_ptr, std::string> dropbox_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);
std::expected<Fernspeicher_ptr, std::string> gdrive_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);

}  // namespace korvane::dienste
