#include "dienste/cloud.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/dienste/token.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

// A token is refreshed this long before it expires, so it does not run out
// in the middle of a transfer.
constexpr std::chrono::seconds VORLAUF{120};

}  // namespace

Anfragekoerper teilkoerper(const Anfragekoerper& k, std::uint64_t ab, std::uint64_t laenge) {
  Anfragekoerper s = k;
  if (k.datei) {
    s.ab = k.ab + ab;
    s.laenge = laenge;
  } else {
    s.daten = k.daten.substr(ab, laenge);
  }
  return s;
}

std::string json_kompakt(const nlohmann::json& wert, bool ascii) {
  std::string aus = wert.dump(-1, ' ', ascii, nlohmann::json::error_handler_t::replace);
  if (ascii) {
    std::string sauber;
    for (const char c : aus) {
      if (c == '\x7f') sauber += "\\u007f";
      else sauber += c;
    }
    aus = std::move(sauber);
  }
  return aus;
}

std::expected<nlohmann::json, std::string> json_antwort(std::expected<Antwort, std::string> antwort) {
  auto a = erfolgreich(std::move(antwort));
  if (!a) return std::unexpected(std::move(a.error()));
  auto j = nlohmann::json::parse(a->koerper, nullptr, false);
  if (!j.is_object()) return std::unexpected(std::string("the service's answer is not a JSON object"));
  return j;
}

namespace {

struct Cloudart {
  std::string_view dienst;
  std::string_view anzeige;  // in error texts
  Dienstendpunkte Endpunkte::*endpunkte;
  bool secret_noetig;        // a public application sends none
  Fernspeicher_ptr (*speicher)(Oauthzugang, const Dienstgrenzen&, const Dienstendpunkte&, std::string);
};

constexpr std::array<Cloudart, 3> CLOUDARTEN{{
    {"onedrive", "OneDrive", &Endpunkte::onedrive, false, onedrive_speicher},
    {"dropbox", "Dropbox", &Endpunkte::dropbox, true, dropbox_speicher},
    {"gdrive", "Google Drive", &Endpunkte::google, true, gdrive_speicher},
}};

}  // namespace

std::string unter_wurzel(std::string_view wurzel, std::string_view pfad) {
  if (wurzel.empty()) return std::string(pfad);
  if (pfad.empty()) return std::string(wurzel);
  return fmt::format("{}/{}", wurzel, pfad);
}

std::optional<std::expected<Fernspeicher_ptr, std::string>> cloud_bauen(std::string_view dienst,
                                                                         const Dienstkonfiguration& paare,
                                                                         const Dienstgrenzen& g) {
  const auto art = std::find_if(CLOUDARTEN.begin(), CLOUDARTEN.end(), [&](const Cloudart& a) { return a.dienst == dienst; });
  if (art == CLOUDARTEN.end()) return std::nullopt;
  const Dienstendpunkte& e = endpunkte().*(art->endpunkte);
  Oauthzugang z;
  z.token_url = e.token;
  z.refresh_token = konfig_wert(paare, "refresh_token").value_or("");
  z.client_id = konfig_wert(paare, "client_id").value_or("");
  z.client_secret = konfig_wert(paare, "client_secret").value_or("");
  const auto fehlt = [&](std::string_view was) {
    return std::unexpected(fmt::format("the {} {} is missing", art->anzeige, was));
  };
  if (z.refresh_token.empty()) return fehlt("refresh token");
  if (z.client_id.empty()) return fehlt("client id");
  if (art->secret_noetig && z.client_secret.empty()) return fehlt("client secret");
  std::string wurzel;
  for (const auto& t : wurzelteile(konfig_wert(paare, "root").value_or("/"))) wurzel = unter_wurzel(wurzel, t);
  return art->speicher(std::move(z), g, e, std::move(wurzel));
}

Cloudklient::Cloudklient(Oauthzugang zugang, const Dienstgrenzen& g, std::shared_ptr<Geheimnisse> geheimnisse)
    : zugang_(std::move(zugang)),
      http_(Httpzugang{}, httpgrenzen(g, true), std::move(geheimnisse)),
      neuer_refresh_token_(g.neuer_refresh_token),
      stand_(g.tokenstand ? g.tokenstand : std::make_shared<Tokenstand>()) {
  http_.ca_datei_setzen(endpunkte().ca_datei);
  http_.geheimnisse().merken(zugang_.refresh_token);
  http_.geheimnisse().merken(zugang_.client_secret);
  std::lock_guard l(stand_->sperre);
  if (stand_->refresh_token.empty()) stand_->refresh_token = zugang_.refresh_token;
}

std::expected<void, std::string> Cloudklient::token_holen(std::uint64_t verbraucht) {
  Tokenstand& s = *stand_;
  std::uint64_t vorgefunden = 0;
  // Takes the shared token where it is newer than the one used up and still
  // good by the margin, or where another connection got it while this one
  // waited to refresh (it has just come from the service). Under s.sperre.
  const auto nehmen = [&](bool nach_warten) {
    if (s.folge <= verbraucht || s.zugriff.empty()) return false;
    if (std::chrono::steady_clock::now() >= s.gueltig_bis && !(nach_warten && s.folge > vorgefunden)) return false;
    zugriff_ = s.zugriff;
    gueltig_bis_ = s.gueltig_bis;
    folge_ = s.folge;
    eigen_ = false;
    return true;
  };
  {
    std::lock_guard l(s.sperre);
    vorgefunden = s.folge;
    if (nehmen(false)) {
      http_.geheimnisse().merken(zugriff_);
      return {};
    }
  }
  std::lock_guard erneuerung(s.erneuerung);
  {
    std::lock_guard l(s.sperre);
    if (nehmen(true)) {
      http_.geheimnisse().merken(zugriff_);
      return {};
    }
  }
  return erneuern();
}

// Under stand_->erneuerung.
std::expected<void, std::string> Cloudklient::erneuern() {
  std::string refresh_token;
  {
    std::lock_guard l(stand_->sperre);
    refresh_token = stand_->refresh_token;
  }
  http_.geheimnisse().merken(refresh_token);
  std::string form = "grant_type=refresh_token&refresh_token=" + prozent_kodieren(refresh_token) +
                     "&client_id=" + prozent_kodieren(zugang_.client_id);
  if (!zugang_.client_secret.empty()) form += "&client_secret=" + prozent_kodieren(zugang_.client_secret);
  auto a = http_.senden(Anfrage{.methode = "POST",
                                .url = zugang_.token_url,
                                .koepfe = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"},
                                .koerper = Anfragekoerper{.daten = form},
                                .ziel = nullptr});
  if (!a) return std::unexpected("token refresh: " + a.error());
  auto t = tokenantwort_lesen(a->status, a->koerper, Tokenanlass::erneuerung);
  if (!t) return std::unexpected(std::move(t.error()));
  http_.geheimnisse().merken(t->zugriff);
  http_.geheimnisse().merken(t->refresh_token);
  const auto dauer = std::chrono::seconds(t->sekunden);
  // A service that rotates refresh tokens hands out a new one; the old one
  // may stop working (and showing it again may end the sign-in), so every
  // connection goes on with the new one, and the owner hears of it (to keep
  // it for the next backend and the next run).
  const bool neu = !t->refresh_token.empty() && t->refresh_token != refresh_token;
  {
    std::lock_guard l(stand_->sperre);
    stand_->zugriff = t->zugriff;
    stand_->gueltig_bis =
        std::chrono::steady_clock::now() + (dauer > VORLAUF ? dauer - VORLAUF : std::chrono::seconds(0));
    folge_ = ++stand_->folge;
    gueltig_bis_ = stand_->gueltig_bis;
    if (neu) stand_->refresh_token = t->refresh_token;
  }
  zugriff_ = std::move(t->zugriff);
  eigen_ = true;
  // Still one refresh at a time: the owner hears of the tokens in the order
  // they were handed out.
  if (neu && neuer_refresh_token_) neuer_refresh_token_(t->refresh_token);
  return {};
}

std::expected<Antwort, std::string> Cloudklient::mit_token(Anfrage anfrage) {
  const std::size_t kopfstelle = anfrage.koepfe.size();
  anfrage.koepfe.emplace_back();
  for (int versuch = 0;; ++versuch) {
    if (zugriff_.empty() || std::chrono::steady_clock::now() >= gueltig_bis_)
      if (auto r = token_holen(folge_); !r) {
        zugriff_.clear();
        return std::unexpected(std::move(r.error()));
      }
    anfrage.koepfe[kopfstelle] = "Authorization: Bearer " + zugriff_;
    auto a = http_.senden(anfrage);
    // Refused: a newer token another connection got, else a refresh, then
    // the request once more. Where the newer token is refused too, this
    // connection refreshes itself, once.
    if (!a || a->status != 401 || versuch >= 2 || (versuch == 1 && eigen_)) return a;
    zugriff_.clear();
  }
}

std::expected<Antwort, std::string> Cloudklient::ohne_token(const Anfrage& anfrage) { return http_.senden(anfrage); }

}  // namespace korvane::dienste
