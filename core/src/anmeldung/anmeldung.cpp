/*
 * Runs a browser sign-in to a cloud service through an OAuth authorization-code flow with PKCE on
 * a loopback port. anmeldung_starten_auf looks the service up in the table, opens the listener,
 * draws a random verifier and state, and builds the address the user opens. anmeldung_abwarten
 * must then receive that Anmeldung, since it owns the listener. It polls for redirects, answers
 * each browser request, and accepts only the one carrying this sign-in's state. It then exchanges
 * the code and the verifier at the token endpoint and yields the refresh token.
 */
#include "korvane/anmeldung/anmeldung.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>

#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/plattform/zufall.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

// How long the wait sleeps when no connection is pending; the abort flag and the deadline are
// checked once per step.
constexpr auto WARTESCHRITT = std::chrono::milliseconds(150);
constexpr auto EMPFANGSZEIT = std::chrono::milliseconds(5000);
// Only this many bytes of a request are looked at, taken from one receive; the request line must
// lie within them.
constexpr std::size_t EMPFANG_MAX = 8192;

constexpr std::string_view SEITE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>KOR_VANE</title></head><body style=\""
    "font-family:sans-serif;max-width:34rem;margin:4rem auto;padding:0 1rem\"><h1>KOR_VANE</h1>"
    "<p>Die Anmeldung ist abgeschlossen. Sie k\xC3\xB6nnen dieses Fenster schlie\xC3\x9F"
    "en und zu KOR_VANE zur\xC3\xBC"
    "ckkehren.</p>"
    "<p>Sign-in is complete. You can close this window and return to KOR_VANE.</p></body></html>";
static_assert(SEITE.size() == 380);

struct Clouddienst {
  std::string_view art;
  std::string_view dienst;
  std::string_view zusatz;  // extra authorisation parameters
};

// The accepted `art` values; `zusatz` is appended verbatim to the authorisation address, so a
// non-empty one starts with "&".
constexpr std::array<Clouddienst, 3> DIENSTE{{
    {"dropbox", "Dropbox", "&token_access_type=offline"},
    {"googledrive", "Google Drive", "&access_type=offline&prompt=consent"},
    {"onedrive", "OneDrive", ""},
}};

struct Zugang {
  std::string id;
  std::optional<std::string> secret;
};

// Any `art` other than the two named ones is treated as Dropbox; anmeldung_starten_auf checks
// `art` against DIENSTE before calling this.
std::optional<Zugang> zugang_von(std::string_view art, const Cloudzugang& cloud) {
  if (art == "onedrive") {
    auto z = onedrive_zugang(cloud);
    if (!z) return std::nullopt;
    return Zugang{std::move(z->first), std::move(z->second)};
  }
  auto z = art == "googledrive" ? google_zugang(cloud) : dropbox_zugang(cloud);
  if (!z) return std::nullopt;
  return Zugang{std::move(z->first), std::move(z->second)};
}

// Authorisation address, token endpoint and scope of a service, from the
// program's own table.
struct Adressen {
  std::string anmeldung;
  std::string token;
  std::string scope;  // empty: none
};

// An empty scope adds no scope parameter to the address.
Adressen adressen_von(std::string_view art) {
  const auto& e = dienste::endpunkte();
  if (art == "onedrive") return {e.onedrive.anmeldung, e.onedrive.token, "offline_access Files.ReadWrite"};
  if (art == "googledrive") return {e.google.anmeldung, e.google.token, e.google_scope};
  return {e.dropbox.anmeldung, e.dropbox.token, ""};
}

Meldung anmeldefehler(std::string_view dienst, std::string details) {
  return Meldung::neu("fehler.anmeldung").mit("dienst", std::string(dienst)).mit("details", std::move(details));
}

// Two random version-4 UUIDs as 64 lower-case hex digits without hyphens.
std::expected<std::string, plattform::OsFehler> zwei_uuids() {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string aus;
  for (int n = 0; n < 2; ++n) {
    std::array<unsigned char, 16> b{};
    if (auto r = plattform::zufall_fuellen(b); !r) return std::unexpected(r.error());
    // Sets the version nibble to 4 and the variant bits to 10, e.g. 0xA7 becomes 0x47 and 0xFF at
    // index 8 becomes 0xBF; the result is always 64 characters.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    for (const unsigned char c : b) {
      aus += HEX[c >> 4];
      aus += HEX[c & 15];
    }
  }
  return aus;
}

// The redirect gets the page with status 200; any other request gets 404 with an empty body
// (Content-Length 0). Each answer closes the connection.
std::string antwort(bool seite) {
  const std::string_view status = seite ? "200 OK" : "404 Not Found";
  const std::string_view koerper = seite ? SEITE : std::string_view();
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, koerper.size(), koerper);
}

// Only the first pair with key `k` counts, so a repeated "state" is judged by its first value.
const std::string* erster_wert(const std::vector<std::pair<std::string, std::string>>& paare, std::string_view k) {
  for (const auto& [schluessel, wert] : paare)
    if (schluessel == k) return &wert;
  return nullptr;
}

}  // namespace

// The S256 challenge: SHA-256 gives 32 bytes, and unpadded URL-safe Base64 turns them into 43
// characters.
std::string code_challenge(std::string_view verifier) {
  return text::base64_ohne_fuellung(text::sha256(verifier), /*url_sicher=*/true);
}

// Takes the second white-space-separated token of a request line (the target of "GET /?code=x
// HTTP/1.1") and splits what follows its first "?" on "&". A part without "=" is dropped, and keys
// stay undecoded. In a value, "+" becomes a space before percent-decoding, so "a+b%2B" yields "a
// b+".
std::vector<std::pair<std::string, std::string>> anfrage_parameter(std::string_view zeile) {
  std::vector<std::pair<std::string, std::string>> paare;
  const auto leer = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::string_view ziel;
  int stueck = 0;
  for (std::size_t i = 0; i < zeile.size();) {
    while (i < zeile.size() && leer(zeile[i])) ++i;
    if (i >= zeile.size()) break;
    std::size_t j = i;
    while (j < zeile.size() && !leer(zeile[j])) ++j;
    // With fewer than two tokens `ziel` stays empty, has no "?", and the result is empty.
    if (++stueck == 2) {
      ziel = zeile.substr(i, j - i);
      break;
    }
    i = j;
  }
  const auto frage = ziel.find('?');
  if (frage == std::string_view::npos) return paare;
  std::string_view rest = ziel.substr(frage + 1);
  for (;;) {
    const auto und = rest.find('&');
    const std::string_view teil = rest.substr(0, und);
    if (const auto gleich = teil.find('='); gleich != std::string_view::npos) {
      std::string wert(teil.substr(gleich + 1));
      for (auto& c : wert)
        if (c == '+') c = ' ';
      paare.emplace_back(std::string(teil.substr(0, gleich)),
                         text::verlustbehaftet(dienste::prozent_dekodieren(wert)));
    }
    if (und == std::string_view::npos) break;
    rest.remove_prefix(und + 1);
  }
  return paare;
}

std::expected<Anmeldung, Meldung> anmeldung_starten(std::string_view art, const Cloudzugang& cloud) {
  return anmeldung_starten_auf(art, cloud, ANMELDEPORT);
}

std::expected<Anmeldung, Meldung> anmeldung_starten_auf(std::string_view art, const Cloudzugang& cloud,
                                                        std::uint16_t port) {
  const Clouddienst* zeile = nullptr;
  for (const auto& d : DIENSTE)
    if (d.art == art) zeile = &d;
  if (!zeile) return std::unexpected(Meldung::neu("fehler.zielart_unbekannt").mit("art", std::string(art)));
  auto zugang = zugang_von(art, cloud);
  if (!zugang)
    return std::unexpected(Meldung::neu("fehler.cloud_nicht_eingerichtet").mit("dienst", std::string(zeile->dienst)));

  Anmeldung a;
  a.dienst_ = zeile->dienst;
  auto lauscher = plattform::Lauscher::loopback(port);
  if (!lauscher) return std::unexpected(anmeldefehler(a.dienst_, lauscher.error().anzeige()));
  a.lauscher_ = std::move(*lauscher);
  // Each call yields 64 hex digits, which serve unencoded both as the PKCE verifier and as the
  // state.
  auto pruefer = zwei_uuids();
  if (!pruefer) return std::unexpected(anmeldefehler(a.dienst_, pruefer.error().anzeige()));
  auto status = zwei_uuids();
  if (!status) return std::unexpected(anmeldefehler(a.dienst_, status.error().anzeige()));
  a.pruefer_ = std::move(*pruefer);
  a.status_ = std::move(*status);
  a.client_id_ = std::move(zugang->id);
  a.client_secret_ = std::move(zugang->secret);

  const Adressen adressen = adressen_von(art);
  a.token_endpunkt_ = adressen.token;
  // The state and the challenge contain only hex or URL-safe characters, so only the client id and
  // the redirect address need form-encoding.
  a.adresse_ = fmt::format(
      "{}?response_type=code&client_id={}&redirect_uri={}&state={}&code_challenge={}&code_challenge_method=S256{}",
      adressen.anmeldung, formular_kodieren(a.client_id_), formular_kodieren(WEITERLEITUNG), a.status_,
      code_challenge(a.pruefer_), zeile->zusatz);
  if (!adressen.scope.empty()) a.adresse_ += "&scope=" + formular_kodieren(adressen.scope);
  return a;
}

std::expected<std::string, Meldung> anmeldung_abwarten(Anmeldung a, std::chrono::milliseconds frist,
                                                       const std::atomic<bool>& abbruch) {
  // Non-blocking, annehmen reports "nothing pending" instead of waiting, so the loop can check the
  // abort flag and the deadline.
  if (auto r = a.lauscher_.nicht_blockierend_setzen(); !r)
    return std::unexpected(anmeldefehler(a.dienst_, r.error().anzeige()));
  const auto ende = std::chrono::steady_clock::now() + frist;
  std::string puffer(EMPFANG_MAX, '\0');
  for (;;) {
    if (abbruch.load()) return std::unexpected(Meldung::neu("fehler.anmeldung_abgebrochen"));
    if (std::chrono::steady_clock::now() > ende)
      return std::unexpected(Meldung::neu("fehler.anmeldung_zeit").mit("dienst", a.dienst_));
    auto angenommen = a.lauscher_.annehmen();
    if (!angenommen) return std::unexpected(anmeldefehler(a.dienst_, angenommen.error().anzeige()));
    // No pending connection: sleep one step and check the flag and the deadline again.
    if (!*angenommen) {
      std::this_thread::sleep_for(WARTESCHRITT);
      continue;
    }
    plattform::Verbindung v = std::move(**angenommen);
    (void)v.blockierend_setzen();
    // A client that sends nothing holds the wait up for this long at most.
    (void)v.empfangszeit_setzen(EMPFANGSZEIT);
    auto n = v.empfangen(puffer);
    // A failed or empty receive drops this client and waits for the next one.
    if (!n || *n == 0) continue;
    const std::string text = text::verlustbehaftet(std::string_view(puffer).substr(0, *n));
    std::string_view erste = text;
    if (const auto lf = erste.find('\n'); lf != std::string_view::npos) {
      erste = erste.substr(0, lf);
      if (erste.ends_with('\r')) erste.remove_suffix(1);
    }
    // Any request whose first line holds "code=" or "error=" counts as a redirect and gets the
    // page; other requests, such as "/favicon.ico", get 404. The answer is sent before the state
    // is checked.
    const bool umleitung = erste.find("code=") != std::string_view::npos || erste.find("error=") != std::string_view::npos;
    (void)v.senden(antwort(umleitung));
    v.schliessen();
    if (!umleitung) continue;

    const auto paare = anfrage_parameter(erste);
    // Only the redirect of this sign-in counts; any other is ignored.
    const std::string* status = erster_wert(paare, "state");
    if (!status || *status != a.status_) continue;
    const std::string* code = erster_wert(paare, "code");
    // An error redirect reports error_description, else error, else empty details.
    if (!code) {
      const std::string* details = erster_wert(paare, "error_description");
      if (!details) details = erster_wert(paare, "error");
      return std::unexpected(anmeldefehler(a.dienst_, details ? *details : std::string()));
    }

    // The verifier is hex and goes in as it is; the client secret is added only when the service's
    // credentials have one.
    std::string koerper = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}&client_id={}&code_verifier={}",
                                      formular_kodieren(*code), formular_kodieren(WEITERLEITUNG),
                                      formular_kodieren(a.client_id_), a.pruefer_);
    if (a.client_secret_) koerper += "&client_secret=" + formular_kodieren(*a.client_secret_);
    auto token = token_anfordern(a.token_endpunkt_, koerper);
    if (!token) return std::unexpected(anmeldefehler(a.dienst_, std::move(token.error())));
    // Only the refresh token is kept from the token response.
    return std::move(token->refresh_token);
  }
}

}  // namespace korvane
