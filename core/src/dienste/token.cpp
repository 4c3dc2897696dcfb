#include "korvane/dienste/token.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "dienste/dienste_intern.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

using Json = nlohmann::ordered_json;

// An access token is taken to live at most this long, whatever the answer
// says: the time it is renewed at must stay far inside the clock's range.
constexpr std::int64_t SEKUNDEN_MAX = 24 * 60 * 60;
// An answer without expires_in (it is only recommended) is taken to give
// an hour, what the services commonly give.
constexpr double SEKUNDEN_OHNE_ANGABE = 60 * 60;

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

// A JSON number in any form (3600, 3600.0, 3.6e3) or a string holding one
// ("3600", surrounding spaces aside); none for anything else, and for what
// is not finite.
std::optional<double> zahl_von(const Json& wert) {
  if (wert.is_number()) return wert.get<double>();
  if (!wert.is_string()) return std::nullopt;
  std::string_view text = wert.get_ref<const std::string&>();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-' || text.front() == '.'))
    return std::nullopt;
  double zahl = 0;
  const auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), zahl);
  if (fehler != std::errc{} || ende != text.data() + text.size() || !std::isfinite(zahl)) return std::nullopt;
  return zahl;
}

// A member as details: a string as it is, anything else as compact JSON;
// bounded as the services' error messages are.
std::string als_details(const Json& wert) {
  constexpr std::size_t MAX = 2048;
  if (wert.is_string()) return text::begrenzt(wert.get_ref<const std::string&>(), MAX);
  return text::begrenzt(wert.dump(-1, ' ', false, Json::error_handler_t::replace), MAX);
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
  const auto sekunden = dauer == j.end() || dauer->is_null() ? std::optional<double>(SEKUNDEN_OHNE_ANGABE) : zahl_von(*dauer);
  if (!sekunden) return std::unexpected(falsch + " (expires_in is not a number)");
  if (!(*sekunden > 0)) return std::unexpected(falsch + " (no positive expires_in)");
  // Part of a second counts as a whole one.
  t.sekunden = *sekunden >= static_cast<double>(SEKUNDEN_MAX) ? SEKUNDEN_MAX : static_cast<std::int64_t>(std::ceil(*sekunden));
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
