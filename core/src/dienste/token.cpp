#include "korvane/dienste/token.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "dienste/dienste_intern.hpp"

namespace korvane::dienste {

namespace {

using Json = nlohmann::ordered_json;

// An access token is taken to live at most this long, whatever the answer
// says: the time it is renewed at must stay far inside the clock's range.
constexpr std::int64_t SEKUNDEN_MAX = 24 * 60 * 60;

bool gleich_ohne_gross(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto k = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (k(a[i]) != k(b[i])) return false;
  }
  return true;
}

std::string text_von(const Json& j, std::string_view name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A member as details: a string as it is, anything else as compact JSON.
std::string als_details(const Json& wert) {
  if (wert.is_string()) return wert.get<std::string>();
  return wert.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<Tokenantwort, std::string> fuer_anmeldung(long status, const Json& j, bool json) {
  const bool erfolg = status >= 200 && status < 300;
  if (j.is_object()) {
    Tokenantwort t{.zugriff = text_von(j, "access_token"), .sekunden = 0, .refresh_token = text_von(j, "refresh_token")};
    // An error answer never counts as a token, whatever its body holds.
    if (erfolg && !t.refresh_token.empty()) return t;
    for (const char* name : {"error_description", "error"})
      if (const auto it = j.find(name); it != j.end()) return std::unexpected(als_details(*it));
  }
  if (!erfolg) return std::unexpected(status_text(status));
  if (!json) return std::unexpected(std::string("the answer of the token endpoint is not valid JSON"));
  return std::unexpected(std::string("refresh_token"));
}

std::expected<Tokenantwort, std::string> fuer_erneuerung(long status, std::string_view koerper, const Json& j) {
  if (status < 200 || status >= 300) {
    if (j.is_object() && text_von(j, "error") == "invalid_grant")
      return std::unexpected(std::string(
          "the service no longer accepts the stored sign-in (invalid_grant); sign in again with \"korvane-cli anmelden\""));
    return std::unexpected("token refresh: " + antwort_fehlertext(Antwort{.status = status, .koepfe = {}, .koerper = std::string(koerper), .drosselhinweis = {}}));
  }
  const std::string falsch = "the service's token answer is not valid";
  if (!j.is_object()) return std::unexpected(falsch + " (not a JSON object)");
  Tokenantwort t;
  t.zugriff = text_von(j, "access_token");
  if (t.zugriff.empty()) return std::unexpected(falsch + " (no access_token)");
  for (const unsigned char c : t.zugriff)
    if (c < 0x21 || c > 0x7e) return std::unexpected(falsch + " (the access_token holds characters a header cannot carry)");
  if (!gleich_ohne_gross(text_von(j, "token_type"), "bearer")) return std::unexpected(falsch + " (token_type is not Bearer)");
  const auto dauer = j.find("expires_in");
  if (dauer != j.end() && dauer->is_number_unsigned())
    t.sekunden = static_cast<std::int64_t>(std::min<std::uint64_t>(dauer->get<std::uint64_t>(), SEKUNDEN_MAX));
  if (t.sekunden <= 0) return std::unexpected(falsch + " (no positive expires_in)");
  t.refresh_token = text_von(j, "refresh_token");
  return t;
}

}  // namespace

std::expected<Tokenantwort, std::string> tokenantwort_lesen(long status, std::string_view koerper, Tokenanlass anlass) {
  const Json j = Json::parse(koerper, nullptr, false);
  if (anlass == Tokenanlass::anmeldung) return fuer_anmeldung(status, j, !j.is_discarded());
  return fuer_erneuerung(status, koerper, j);
}

}  // namespace korvane::dienste
