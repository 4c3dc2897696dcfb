#pragma once
// What OneDrive, Google Drive and Dropbox share: a client that signs its
// requests with an OAuth access token, refreshed from the refresh token when
// it is missing or about to expire and once more after a 401 (twice where
// the token it took after the 401 was another connection's); throttling
// (429, 503) is waited out by the HTTP layer's Drosselregel.
// The connections of one backend share their tokens (Tokenstand): a service
// may retire a refresh token once it has handed out the next one, and may
// then revoke the whole sign-in when the retired one is shown again.
// Tokens and the client secret only ever travel in request headers and the
// token request's body; they are noted as credentials, so no message shows
// them even where a service echoes a request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dienste/http.hpp"
#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

struct Oauthzugang {
  std::string token_url;
  std::string client_id;
  std::string client_secret;  // empty: a public application, none is sent
  std::string refresh_token;
};

// The tokens the connections of one backend share. One refresh at a time:
// a connection that needs a token takes the shared one where it is newer
// than the one it used up and still good, and refreshes only where it is
// not, with the newest refresh token.
struct Tokenstand {
  std::mutex erneuerung;  // held across a refresh
  std::mutex sperre;      // the fields below
  std::string refresh_token;
  std::string zugriff;    // the newest access token; empty: none yet
  std::chrono::steady_clock::time_point gueltig_bis;
  std::uint64_t folge = 0;  // counts the access tokens got
};

class Cloudklient {
 public:
  // Notes the refresh token, the client secret and every access token in
  // `geheimnisse`. Shares its tokens with every client built with the same
  // g.tokenstand (one of its own without it); the first one built brings
  // the refresh token.
  Cloudklient(Oauthzugang zugang, const Dienstgrenzen& g, std::shared_ptr<Geheimnisse> geheimnisse);

  // With "Authorization: Bearer ...".
  std::expected<Antwort, std::string> mit_token(Anfrage anfrage);
  // Without any credentials: upload-session chunks, a download's redirect.
  std::expected<Antwort, std::string> ohne_token(const Anfrage& anfrage);

  Httpklient& http() { return http_; }

 private:
  // A usable access token in place of the one of number `verbraucht`
  // (0: none), which has run out or been refused.
  std::expected<void, std::string> token_holen(std::uint64_t verbraucht);
  std::expected<void, std::string> erneuern();

  Oauthzugang zugang_;
  Httpklient http_;
  std::function<void(const std::string&)> neuer_refresh_token_;
  std::shared_ptr<Tokenstand> stand_;
  std::string zugriff_;  // the access token this connection uses; empty: none yet
  std::chrono::steady_clock::time_point gueltig_bis_;
  std::uint64_t folge_ = 0;  // its number in the shared state
  bool eigen_ = false;       // got by this connection's own refresh
};

// A successful answer's body as a JSON object; anything else is an error.
std::expected<nlohmann::json, std::string> json_antwort(std::expected<Antwort, std::string> antwort);

// `laenge` bytes of a body from `ab` on (one chunk of an upload session).
Anfragekoerper teilkoerper(const Anfragekoerper& k, std::uint64_t ab, std::uint64_t laenge);

// A listing entry named `name` with the metadata `m`.
inline Ferneintrag als_eintrag(std::string_view name, const Fernmetadaten& m) {
  return Ferneintrag{.name = text::verlustbehaftet(name), .groesse = m.groesse, .geaendert = m.geaendert,
                     .ist_ordner = m.ist_ordner};
}

// Compact JSON text; invalid UTF-8 replaced; with `ascii` every character
// beyond printable ASCII as \uXXXX (for a header value).
std::string json_kompakt(const nlohmann::json& wert, bool ascii = false);

// The text of a string member, empty when absent or not a string.
std::string json_text(const nlohmann::json& objekt, std::string_view name);

// The path below the drive's root of a remote path: the configured root
// (in the same form, "" or "a/b"), then `pfad`.
std::string unter_wurzel(std::string_view wurzel, std::string_view pfad);

// The backends of the three services, on the client of `zugang`, below `wurzel` ("" or "a/b").
Fernspeicher_ptr onedrive_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                   std::string wurzel);
Fernspeicher_ptr dropbox_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                  std::string wurzel);
Fernspeicher_ptr gdrive_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                 std::string wurzel);

// The backend of a cloud service ("onedrive", "dropbox", "gdrive") from its
// configuration (refresh_token, client_id, client_secret, root); none for
// another service name.
std::optional<std::expected<Fernspeicher_ptr, std::string>> cloud_bauen(std::string_view dienst,
                                                                         const Dienstkonfiguration& paare,
                                                                         const Dienstgrenzen& g);

}  // namespace korvane::dienste
