#include "korvane/dienste/token.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/endpunkte.hpp"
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

// A token answer holds a few tokens of a few KiB; one far beyond that is
// no answer to use, and a token beyond this bound could not go out in a
// request header.
constexpr std::size_t ANTWORT_MAX = 256 * 1024;
constexpr std::size_t TOKEN_MAX = 64 * 1024;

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

// The largest finite number of its sign for a number beyond double's range
// ("1e400"); the number as read otherwise, none for what is no number.
std::optional<double> zahl_lesen(std::string_view text) {
  double zahl = 0;
  const auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), zahl);
  if (ende != text.data() + text.size()) return std::nullopt;
  if (fehler == std::errc::result_out_of_range) {
    // Too large or too small: strtod tells which, as infinity or zero.
    const std::string kopie(text);
    const double grob = std::strtod(kopie.c_str(), nullptr);
    if (std::isinf(grob)) return std::copysign(std::numeric_limits<double>::max(), grob);
    return grob;
  }
  if (fehler != std::errc{} || !std::isfinite(zahl)) return std::nullopt;
  return zahl;
}

// The answer with every JSON number beyond double's range (which the
// parser refuses) written as the largest finite number of its sign: such
// an expires_in means more than a day, as any large one does.
std::string zahlen_begrenzen(std::string_view koerper) {
  std::string aus;
  aus.reserve(koerper.size());
  bool im_text = false;
  for (std::size_t i = 0; i < koerper.size();) {
    const char c = koerper[i];
    if (im_text) {
      aus += c;
      if (c == '\\' && i + 1 < koerper.size()) aus += koerper[++i];
      else if (c == '"') im_text = false;
      ++i;
    } else if (c == '"') {
      im_text = true;
      aus += c;
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t j = i + 1;
      while (j < koerper.size() && std::strchr("0123456789.eE+-", koerper[j]) != nullptr && koerper[j] != '\0') ++j;
      const std::string_view zahl = koerper.substr(i, j - i);
      const auto wert = zahl_lesen(zahl);
      if (wert && std::abs(*wert) == std::numeric_limits<double>::max())
        aus += *wert < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308";
      else
        aus += zahl;
      i = j;
    } else {
      aus += c;
      ++i;
    }
  }
  return aus;
}

// A JSON number in any form (3600, 3600.0, 3.6e3) or a string holding one
// ("3600", surrounding spaces aside); none for anything else, and for what
// is not finite (a number beyond double's range is read as the largest).
std::optional<double> zahl_von(const Json& wert) {
  if (wert.is_number()) return wert.get<double>();
  if (!wert.is_string()) return std::nullopt;
  std::string_view text = wert.get_ref<const std::string&>();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '-' || text.front() == '.'))
    return std::nullopt;
  return zahl_lesen(text);
}

// A member as details: a string as it is, anything else as compact JSON;
// bounded as the services' error messages are.
std::string als_details(const Json& wert) {
  constexpr std::size_t MAX = 2048;
  if (wert.is_string()) return text::begrenzt(wert.get_ref<const std::string&>(), MAX);
  return text::begrenzt(wert.dump(-1, ' ', false, Json::error_handler_t::replace), MAX);
}

// A token longer than TOKEN_MAX; none when all are within.
std::optional<std::string> zu_langes_token(const Tokenantwort& t) {
  for (const auto& [name, token] : {std::pair{"access_token", &t.zugriff}, std::pair{"refresh_token", &t.refresh_token}})
    if (token->size() > TOKEN_MAX)
      return fmt::format("the service's token answer is not valid (its {} is longer than {} KiB: {} bytes)", name,
                         TOKEN_MAX / 1024, token->size());
  return std::nullopt;
}

std::expected<Tokenantwort, std::string> fuer_anmeldung(long status, const Json& j, bool json) {
  const bool erfolg = status >= 200 && status < 300;
  if (j.is_object()) {
    Tokenantwort t{.zugriff = text_von(j, "access_token"), .sekunden = 0, .refresh_token = text_von(j, "refresh_token")};
    // An error answer never counts as a token, whatever its body holds.
    if (erfolg && !t.refresh_token.empty()) {
      if (auto zu_lang = zu_langes_token(t)) return std::unexpected(std::move(*zu_lang));
      return t;
    }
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
  if (auto zu_lang = zu_langes_token(t)) return std::unexpected(std::move(*zu_lang));
  return t;
}

}  // namespace

std::expected<Tokenantwort, std::string> tokenantwort_lesen(long status, std::string_view koerper, Tokenanlass anlass) {
  if (koerper.size() > ANTWORT_MAX)
    return std::unexpected(fmt::format("the service's token answer is larger than {} KiB ({} bytes), more than a token "
                                       "answer holds; it is not used",
                                       ANTWORT_MAX / 1024, koerper.size()));
  Json j = Json::parse(koerper, nullptr, false);
  if (j.is_discarded()) {
    const std::string begrenzt = zahlen_begrenzen(koerper);
    if (begrenzt != koerper) j = Json::parse(begrenzt, nullptr, false);
  }
  if (anlass == Tokenanlass::anmeldung) return fuer_anmeldung(status, j, !j.is_discarded());
  return fuer_erneuerung(status, koerper, j);
}

std::expected<Tokenantwort, std::string> token_anfordern(std::string_view endpunkt, std::string_view koerper) {
  Httpklient klient({}, {});
  klient.ca_datei_setzen(endpunkte().ca_datei);
  Anfrage anfrage;
  anfrage.methode = "POST";
  anfrage.url = std::string(endpunkt);
  anfrage.koepfe = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  anfrage.koerper = Anfragekoerper{koerper};
  auto a = klient.senden(anfrage);
  if (!a) return std::unexpected(std::move(a.error()));
  return tokenantwort_lesen(a->status, a->koerper, Tokenanlass::anmeldung);
}

}  // namespace korvane::dienste
