#pragma once
// The wire formats of the storage services, as pure functions: percent
// encoding, HTTP and ISO dates, WebDAV multistatus and S3 listing answers.
// Every name a listing yields has passed `fernname_zulaessig` and is valid
// UTF-8 (lossy where the server's bytes are not).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane::dienste {

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (upper-case hex); with
// `schraegstrich_lassen` "/" stays too.
std::string prozent_kodieren(std::string_view bytes, bool schraegstrich_lassen = false);
// Percent-encodes every byte but A-Z a-z 0-9 (upper-case hex), as the
// sign-in's address and forms are written.
std::string formular_kodieren(std::string_view bytes);
// Decodes %XX; a "%" without two hex digits stays as it is.
std::string prozent_dekodieren(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 1123, as HTTP and WebDAV send it).
std::optional<plattform::Dateizeit> http_datum_lesen(std::string_view text);
// "2024-05-01T12:30:45.123Z" (ISO 8601 in UTC, as S3 sends it).
std::optional<plattform::Dateizeit> iso_datum_lesen(std::string_view text);

// The decoded path pieces of a URL or an absolute path (scheme and host
// dropped; empty pieces kept except at the ends).
std::vector<std::string> url_pfadteile(std::string_view url_oder_pfad);

// A PROPFIND answer (207 multistatus), read namespace-aware. `basis`: the
// decoded pieces of the service root's path (endpoint path and root).
struct Davantwort {
  std::vector<std::string> teile;  // the item's pieces below `basis`, decoded
  bool unter_basis = false;        // false: the href lies outside `basis`
  Fernmetadaten meta;
};
std::expected<std::vector<Davantwort>, std::string> webdav_multistatus_lesen(
    std::string_view xml, const std::vector<std::string>& basis);

// The entries directly inside the folder `gelistet` (its pieces below the
// root): the folder itself, entries elsewhere and unsafe names are left out.
std::vector<Ferneintrag> webdav_eintraege(const std::vector<Davantwort>& antworten,
                                          const std::vector<std::string>& gelistet);

// One page of a ListObjectsV2 answer for `praefix` ("" or "a/b/").
struct S3seite {
  std::vector<Ferneintrag> eintraege;  // unsorted
  std::optional<std::string> weiter;   // the continuation token, when truncated
  bool etwas = false;                  // the page held any key or common prefix
};
std::expected<S3seite, std::string> s3_auflistung_lesen(std::string_view xml, std::string_view praefix);

// Code and message of an S3 <Error> answer, or of a WebDAV <error>; empty
// when the body holds none.
std::pair<std::string, std::string> fehlerkoerper_lesen(std::string_view xml);

}  // namespace korvane::dienste
