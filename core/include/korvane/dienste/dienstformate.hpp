#pragma once
// The wire formats of the storage services: percent encoding, HTTP and ISO
// dates, WebDAV multistatus and S3 listing answers. Every name a listing
// yields has passed `fernname_zulaessig` and is valid UTF-8 (lossy where the
// server's bytes are not).
//
// Listing answers are read as they arrive (`Multistatusleser`, `S3leser`):
// each item is handed on as soon as it is complete, so an answer is never
// held whole. They refuse a document type (and with it every entity
// declaration), nesting deeper than 64 levels, a text of more than 64 KiB in
// an element they read, and 1 MiB without one complete piece of markup.

#include <expected>
#include <functional>
#include <memory>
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

// An item's handler; an error ends the reading with it.
template <class T>
using Xmlempfaenger = std::function<std::expected<void, std::string>(T&&)>;

class Xmlleser;

// A PROPFIND answer read piece by piece: every <response> goes to the
// handler as soon as it closes.
class Multistatusleser {
 public:
  Multistatusleser(std::vector<std::string> basis, Xmlempfaenger<Davantwort> empfaenger);
  ~Multistatusleser();
  Multistatusleser(const Multistatusleser&) = delete;
  Multistatusleser& operator=(const Multistatusleser&) = delete;
  std::expected<void, std::string> lesen(std::string_view stueck);
  // After the last piece: whether the answer was whole and well-formed.
  std::expected<void, std::string> abschliessen();

 private:
  std::unique_ptr<Xmlleser> leser_;
};

// The entries directly inside the folder `gelistet` (its pieces below the
// root): the folder itself, entries elsewhere and unsafe names are left out.
std::vector<Ferneintrag> webdav_eintraege(const std::vector<Davantwort>& antworten,
                                          const std::vector<std::string>& gelistet);
// The same for one item: none when it is left out.
std::optional<Ferneintrag> webdav_eintrag(const Davantwort& antwort, const std::vector<std::string>& gelistet);

// One page of a ListObjectsV2 answer for `praefix` ("" or "a/b/").
struct S3seite {
  std::vector<Ferneintrag> eintraege;  // unsorted
  std::optional<std::string> weiter;   // the continuation token, when truncated
  bool etwas = false;                  // the page held any key or common prefix
};
std::expected<S3seite, std::string> s3_auflistung_lesen(std::string_view xml, std::string_view praefix);

// One page of a ListObjectsV2 answer read piece by piece: every entry goes
// to the handler as soon as its element closes.
class S3leser {
 public:
  S3leser(std::string praefix, Xmlempfaenger<Ferneintrag> empfaenger);
  ~S3leser();
  S3leser(const S3leser&) = delete;
  S3leser& operator=(const S3leser&) = delete;
  std::expected<void, std::string> lesen(std::string_view stueck);
  // After the last piece: whether the page was whole and well-formed; then
  // its continuation token, when truncated, and whether it held any key or
  // common prefix.
  std::expected<void, std::string> abschliessen();
  const std::optional<std::string>& weiter() const;
  bool etwas() const;

 private:
  std::unique_ptr<Xmlleser> leser_;
};

// Code and message of an S3 <Error> answer, or of a WebDAV <error>; empty
// when the body holds none.
std::pair<std::string, std::string> fehlerkoerper_lesen(std::string_view xml);

}  // namespace korvane::dienste
