/*
 * Stores secrets per account under one fixed service name, either in the platform's secret store
 * (Systemschluesselbund) or in an in-memory map (Speicherschluesselbund). Each read, store and
 * delete in both variants first runs schluesselbund_grenzen_pruefen, so an over-long account, or a
 * secret that is invalid or too long, is refused the same way in either. Platform errors are
 * turned into a Meldung by aus_plattform. Target secrets use the account "<id>#ziel":
 * zielgeheimnis_speichern deletes the secret on nullopt, refuses an empty one and stores the rest,
 * while zielgeheimnis_lesen turns every error into "no secret".
 */
#include "korvane/modell/schluesselbund.hpp"

#include <fmt/format.h>

#include "korvane/plattform/geheimnisse.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

constexpr std::string_view DIENST = "KOR_VANE";
constexpr std::size_t MAX_KONTO_BYTES = 513;
constexpr std::size_t MAX_GEHEIMNIS_UTF16 = 1280;

std::string zu_lang(std::string_view attribut, std::size_t grenze) {
  return fmt::format("Value of '{}' is longer than the platform limit of {} chars", attribut, grenze);
}

// Code units of valid UTF-8 text in UTF-16: a four-byte sequence is a
// surrogate pair, every other sequence one unit.
std::size_t utf16_einheiten(std::string_view utf8) {
  std::size_t n = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    // Only lead bytes are counted. For example, "aé😀" is 1 + 2 + 4 bytes; 'a' and the 0xC3 lead of
    // 'é' count 1 each, the 0xF0 lead of the emoji counts 2, and continuation bytes are skipped,
    // giving 4 units.
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    n += b >= 0xF0 ? 2 : 1;
  }
  return n;
}

Meldung aus_plattform(plattform::GeheimnisFehler f) {
  // The prefix tells an unreachable store apart from any other platform failure; the platform's
  // own text follows it.
  return schluesselbund_fehler(
      (f.nicht_erreichbar ? "Couldn't access platform storage: " : "Platform failure: ") + f.text);
}

Meldung kein_utf8() { return schluesselbund_fehler("Password data is not valid UTF-8"); }

}  // namespace

Meldung schluesselbund_fehler(std::string details) {
  return Meldung::neu("fehler.schluesselbund").mit("details", std::move(details));
}

// The account is measured in bytes and the secret in UTF-16 code units. The secret is optional so
// that reading and deleting can check only the account. For example, 1280 four-byte characters
// count 2560 units and are refused, while 1280 two-byte characters count 1280 units and pass.
std::expected<void, Meldung> schluesselbund_grenzen_pruefen(std::string_view konto,
                                                            std::optional<std::string_view> geheimnis) {
  if (konto.size() > MAX_KONTO_BYTES)
    return std::unexpected(schluesselbund_fehler(zu_lang("user", MAX_KONTO_BYTES)));
  if (geheimnis) {
    // A secret that could not be read back as text is never stored.
    if (!text::ist_utf8(*geheimnis)) return std::unexpected(kein_utf8());
    if (utf16_einheiten(*geheimnis) > MAX_GEHEIMNIS_UTF16)
      return std::unexpected(
          schluesselbund_fehler(zu_lang("password encoded as UTF-16", 2 * MAX_GEHEIMNIS_UTF16)));
  }
  return {};
}

// --- Systemschluesselbund ------------------------------------------------

std::expected<std::optional<std::string>, Meldung> Systemschluesselbund::geheimnis_lesen(
    std::string_view konto) {
  if (auto g = schluesselbund_grenzen_pruefen(konto); !g) return std::unexpected(g.error());
  auto r = plattform::geheimnis_lesen(DIENST, konto);
  if (!r) return std::unexpected(aus_plattform(std::move(r.error())));
  // A value read back that is not valid UTF-8 is reported as an error instead of being returned. A
  // missing entry, which is an empty optional, is passed through unchanged.
  if (*r && !text::ist_utf8(**r)) return std::unexpected(kein_utf8());
  return std::move(*r);
}

std::expected<void, Meldung> Systemschluesselbund::geheimnis_speichern(std::string_view konto,
                                                                       std::string_view geheimnis) {
  if (auto g = schluesselbund_grenzen_pruefen(konto, geheimnis); !g) return g;
  // The label has the form "<konto>.KOR_VANE".
  const std::string bezeichnung = std::string(konto) + "." + std::string(DIENST);
  auto r = plattform::geheimnis_speichern(DIENST, konto, bezeichnung, geheimnis);
  if (!r) return std::unexpected(aus_plattform(std::move(r.error())));
  return {};
}

std::expected<void, Meldung> Systemschluesselbund::geheimnis_loeschen(std::string_view konto) {
  if (auto g = schluesselbund_grenzen_pruefen(konto); !g) return g;
  auto r = plattform::geheimnis_loeschen(DIENST, konto);
  if (!r) return std::unexpected(aus_plattform(std::move(r.error())));
  return {};
}

// --- Speicherschluesselbund ----------------------------------------------

std::expected<std::optional<std::string>, Meldung> Speicherschluesselbund::geheimnis_lesen(
    std::string_view konto) {
  if (auto g = schluesselbund_grenzen_pruefen(konto); !g) return std::unexpected(g.error());
  const auto it = eintraege_.find(konto);
  // An unknown account gives an empty optional, not an error.
  if (it == eintraege_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, Meldung> Speicherschluesselbund::geheimnis_speichern(std::string_view konto,
                                                                         std::string_view geheimnis) {
  if (auto g = schluesselbund_grenzen_pruefen(konto, geheimnis); !g) return g;
  // A second store for the same account replaces the earlier secret.
  eintraege_.insert_or_assign(std::string(konto), std::string(geheimnis));
  return {};
}

std::expected<void, Meldung> Speicherschluesselbund::geheimnis_loeschen(std::string_view konto) {
  if (auto g = schluesselbund_grenzen_pruefen(konto); !g) return g;
  // Deleting an account that has no entry still succeeds.
  if (const auto it = eintraege_.find(konto); it != eintraege_.end()) eintraege_.erase(it);
  return {};
}

// --- target secrets ------------------------------------------------------

std::optional<std::string> zielgeheimnis_lesen(Schluesselbund& bund, const Profil& profil) {
  if (profil.ziel.art == "ordner") return std::nullopt;  // folder targets have no secret
  auto r = bund.geheimnis_lesen(profil.id + "#ziel");
  // Every failure, including a limit or UTF-8 error, reads as "no secret", so callers cannot tell
  // it apart from a missing one.
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::expected<void, Meldung> zielgeheimnis_speichern(Schluesselbund& bund, std::string_view id,
                                                     const std::optional<std::string>& geheimnis) {
  const std::string konto = std::string(id) + "#ziel";
  if (!geheimnis) return bund.geheimnis_loeschen(konto);
  // An empty secret is refused, so the only way to delete one is to pass nullopt.
  if (geheimnis->empty()) return std::unexpected(Meldung::neu("fehler.passwort_leer"));
  return bund.geheimnis_speichern(konto, *geheimnis);
}

}  // namespace korvane
