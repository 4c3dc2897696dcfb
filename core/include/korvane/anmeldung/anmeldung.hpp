#pragma once
// Browser sign-in for the cloud targets (OneDrive, Google Drive, Dropbox):
// the OAuth 2.0 authorisation code grant with PKCE (S256) over a redirect to
// a listener on 127.0.0.1:53682. The result is the refresh token; the caller
// stores it. State, verifier, code, client secret and tokens are written
// nowhere but into the two requests: no message, log or detail holds them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/token.hpp"
#include "korvane/meldung.hpp"
#include "korvane/modell/einstellungen.hpp"
#include "korvane/plattform/lauscher.hpp"

namespace korvane {

inline constexpr std::uint16_t ANMELDEPORT = 53682;
// The redirect address registered with the services (host name, not address).
inline constexpr std::string_view WEITERLEITUNG = "http://localhost:53682/";

// A pending sign-in: from anmeldung_starten to the end of anmeldung_abwarten.
// It holds the bound listener (closed when the value goes).
class Anmeldung {
 public:
  // The complete sign-in address the user opens in a browser.
  const std::string& adresse() const { return adresse_; }
  // The service's display name ("OneDrive", "Google Drive", "Dropbox").
  const std::string& dienst() const { return dienst_; }
  std::uint16_t port() const { return lauscher_.port(); }

 private:
  friend std::expected<Anmeldung, Meldung> anmeldung_starten_auf(std::string_view, const Cloudzugang&,
                                                                 std::uint16_t);
  friend std::expected<std::string, Meldung> anmeldung_abwarten(Anmeldung, std::chrono::milliseconds,
                                                                const std::atomic<bool>&);
  std::string adresse_;
  std::string dienst_;
  plattform::Lauscher lauscher_;
  std::string status_;
  std::string pruefer_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  std::string token_endpunkt_;
};

// Binds the listener and builds the sign-in address. Errors:
// "fehler.zielart_unbekannt" {art}, "fehler.cloud_nicht_eingerichtet"
// {dienst}, "fehler.anmeldung" {dienst, details} (the port is taken, ...).
std::expected<Anmeldung, Meldung> anmeldung_starten(std::string_view art, const Cloudzugang& cloud);
// For tests only: the same on a listener on `port` (0: a free one); the
// redirect address in the requests stays WEITERLEITUNG.
std::expected<Anmeldung, Meldung> anmeldung_starten_auf(std::string_view art, const Cloudzugang& cloud,
                                                        std::uint16_t port);

// Waits for the browser's redirect until `frist` has passed or `abbruch` is
// set (read before each step), answers it, checks the state and exchanges
// the code for the refresh token. Errors: "fehler.anmeldung" {dienst,
// details}, "fehler.anmeldung_zeit" {dienst}, "fehler.anmeldung_abgebrochen".
std::expected<std::string, Meldung> anmeldung_abwarten(Anmeldung anmeldung, std::chrono::milliseconds frist,
                                                       const std::atomic<bool>& abbruch);

// The query pairs of a request line ("GET /?a=b HTTP/1.1"): keys as they
// are, values with "+" as blank and percent escapes decoded (lossy UTF-8).
std::vector<std::pair<std::string, std::string>> anfrage_parameter(std::string_view zeile);

// POSTs the form body to the token endpoint and reads the answer for the
// sign-in (tokenantwort_lesen); the transport's or the answer's error text.
using dienste::token_anfordern;

// Every byte but ASCII letters and digits as "%XX" (upper-case hex).
using dienste::formular_kodieren;
// The S256 code challenge: SHA-256 of the verifier, URL-safe Base64 without "=".
std::string code_challenge(std::string_view verifier);

}  // namespace korvane
