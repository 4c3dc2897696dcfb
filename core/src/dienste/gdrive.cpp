// Google Drive v3: paths resolved piece by piece from the root with
// files.list queries (folder ids cached, dropped on delete), resumable
// uploads that update an existing file in place instead of adding a second
// one of the same name beside it, pageToken paging.

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "dienste/cloud.hpp"
#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

constexpr std::string_view ORDNERTYP = "application/vnd.google-apps.folder";
constexpr std::string_view FELDER = "id,name,mimeType,size,modifiedTime";
constexpr std::uint64_t TEIL_RASTER = 256 * 1024;
// Drive lets two items share a name in one folder, and gives no order unless
// asked. Listings and look-ups by name ask for the same one, oldest first:
// the item a name leads to is always the first one listed under it.
constexpr std::string_view REIHENFOLGE = "orderBy=createdTime";

// A text inside a query's single quotes: "\" and "'" escaped with "\".
std::string abfragetext(std::string_view s) {
  std::string aus;
  for (const char c : s) {
    if (c == '\\' || c == '\'') aus += '\\';
    aus += c;
  }
  return aus;
}

struct Element {
  std::string id;
  Fernmetadaten meta;
};

Element drive_element(const nlohmann::json& f) {
  Element e;
  e.id = json_text(f, "id");
  e.meta.ist_ordner = json_text(f, "mimeType") == ORDNERTYP;
  // Drive sends the size as a string.
  if (const std::string g = json_text(f, "size"); !g.empty() && !e.meta.ist_ordner) {
    std::uint64_t wert = 0;
    auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), wert);
    if (ec == std::errc() && p == g.data() + g.size()) e.meta.groesse = wert;
  }
  if (auto z = json_text(f, "modifiedTime"); !z.empty()) e.meta.geaendert = iso_datum_lesen(z);
  return e;
}

// "a/b" → ("a", "b"); "b" → ("", "b").
std::pair<std::string, std::string> teilen(const std::string& voll) {
  const auto schnitt = voll.rfind('/');
  if (schnitt == std::string::npos) return {"", voll};
  return {voll.substr(0, schnitt), voll.substr(schnitt + 1)};
}

class Gdrivespeicher final : public Dienstbasis {
 public:
  std::string_view dienst() const override { return "gdrive"; }
  bool auflistung_wie_metadaten() const override { return true; }

  Gdrivespeicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e, std::string wurzel)
      : klient_(std::move(zugang), g, geheimnisse_),
        api_(e.api),
        inhalt_(e.inhalt),
        wurzel_(std::move(wurzel)),
        g_(g) {
    teil_ = std::max<std::uint64_t>(TEIL_RASTER, g.gdrive_teil / TEIL_RASTER * TEIL_RASTER);
    ids_[""] = "root";
  }

 protected:
  std::expected<void, std::string> pruefen() override {
    auto a = klient_.mit_token(get(api_ + "/files?pageSize=1&fields=files(id)&q=" +
                                   prozent_kodieren("'root' in parents and trashed = false")));
    if (a && a->status == 404) return {};
    return erledigt(std::move(a));
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    auto e = element(voll(pfad));
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) return std::nullopt;
    return (*e)->meta;
  }

  // A folder may hold several items of one name, so there is no write
  // that only a free name allows: `nur_neu` is never asked here.
  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool /*nur_neu*/) override {
    const std::string v = voll(pfad);
    if (v.empty()) return std::unexpected(std::string("a file cannot take the place of the base folder"));
    auto [oben, name] = teilen(v);
    auto eltern = ordner_id(oben, true);
    if (!eltern) return std::unexpected(std::move(eltern.error()));
    auto vorhanden = suchen(**eltern, name, false);
    if (!vorhanden) return std::unexpected(std::move(vorhanden.error()));
    if (*vorhanden && (*vorhanden)->meta.ist_ordner)
      return std::unexpected(std::string("a folder of that name exists in its place"));

    const std::uint64_t gesamt = koerper.groesse();
    std::vector<std::string> koepfe = {"Content-Type: application/json; charset=UTF-8",
                                       fmt::format("X-Upload-Content-Length: {}", gesamt),
                                       "X-Upload-Content-Type: application/octet-stream"};
    // An existing file gets new content under its id: a second file of the
    // same name beside it would be a duplicate that piles up.
    Anfrage beginn;
    std::string meta;
    if (*vorhanden) {
      meta = "{}";
      beginn = Anfrage{.methode = "PATCH",
                       .url = fmt::format("{}/files/{}?uploadType=resumable", inhalt_, prozent_kodieren((*vorhanden)->id)),
                       .koepfe = koepfe, .koerper = Anfragekoerper{.daten = meta}, .ziel = nullptr};
    } else {
      meta = json_kompakt({{"name", name}, {"parents", nlohmann::json::array({**eltern})}});
      beginn = Anfrage{.methode = "POST", .url = inhalt_ + "/files?uploadType=resumable", .koepfe = koepfe,
                       .koerper = Anfragekoerper{.daten = meta}, .ziel = nullptr};
    }
    auto a = erfolgreich(klient_.mit_token(beginn));
    if (!a) return std::unexpected(std::move(a.error()));
    const auto ort = a->kopf("location");
    if (!ort || !(ort->starts_with("https://") || ort->starts_with("http://")))
      return std::unexpected(std::string("the service's upload session holds no address"));
    const std::string sitzung(*ort);
    // The token goes only to the service's own upload address.
    const bool eigen = sitzung.starts_with(inhalt_ + "/");

    std::uint64_t ab = 0;
    do {
      const std::uint64_t laenge = std::min(teil_, gesamt - ab);
      Anfrage stueck{.methode = "PUT", .url = sitzung,
                     .koepfe = {gesamt == 0 ? std::string("Content-Range: bytes */0")
                                            : fmt::format("Content-Range: bytes {}-{}/{}", ab, ab + laenge - 1, gesamt)},
                     .koerper = teilkoerper(koerper, ab, laenge), .ziel = nullptr};
      ab += laenge;
      // 308: more is expected; the last chunk's answer is a success.
      auto t = erledigt(eigen ? klient_.mit_token(stueck) : klient_.ohne_token(stueck), ab < gesamt ? 308 : 0);
      if (!t) return std::unexpected(std::move(t.error()));
    } while (ab < gesamt);
    return true;
  }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    auto e = element(voll(pfad));
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e || (*e)->meta.ist_ordner) return std::unexpected(status_text(404));
    Anfrage anfrage = get(fmt::format("{}/files/{}?alt=media", api_, prozent_kodieren((*e)->id)));
    anfrage.ziel = &ziel;
    return erledigt(klient_.mit_token(anfrage));
  }

  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    auto id = ordner_id(voll(pfad), true);
    if (!id) return std::unexpected(std::move(id.error()));
    return {};
  }

  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    const std::string v = voll(pfad);
    auto id = ordner_id(v, false);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::vector<Ferneintrag>();
    const std::string basis = fmt::format(
        "{}/files?pageSize=1000&{}&fields=nextPageToken,files({})&q={}", api_, REIHENFOLGE, FELDER,
        prozent_kodieren(fmt::format("'{}' in parents and trashed = false", abfragetext(**id))));
    return seitenweise([&](const std::string& token) -> std::expected<std::optional<Seite>, std::string> {
      auto j = json_antwort(klient_.mit_token(get(token.empty() ? basis : basis + "&pageToken=" + prozent_kodieren(token))));
      if (!j) return std::unexpected(std::move(j.error()));
      Seite seite;
      if (const auto liste = j->find("files"); liste != j->end() && liste->is_array()) {
        for (const auto& f : *liste) {
          const std::string name = json_text(f, "name");
          // Names with "/" cannot be addressed by path: skipped with the other unsafe ones.
          if (!fernname_zulaessig(name)) continue;
          auto e = drive_element(f);
          if (e.meta.ist_ordner && !e.id.empty()) ids_.try_emplace(unter_wurzel(v, name), e.id);
          seite.eintraege.push_back(als_eintrag(name, e.meta));
        }
      }
      // Drive says no more by leaving the token out.
      if (auto naechste = json_text(*j, "nextPageToken"); !naechste.empty()) seite.weiter = std::move(naechste);
      return seite;
    }, listengrenzen(g_));
  }

  Httpklient& httpklient() override { return klient_.http(); }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool) override {
    const std::string v = voll(pfad);
    if (v.empty()) return std::unexpected(std::string("the base folder is not deleted"));
    auto e = element(v);
    if (!e) return std::unexpected(std::move(e.error()));
    if (!*e) return std::unexpected(status_text(404));
    auto a = klient_.mit_token(ohne_koerper("DELETE", fmt::format("{}/files/{}", api_, prozent_kodieren((*e)->id))));
    // The cached ids of the item and of everything below it go in any case.
    ids_.erase(v);
    for (auto it = ids_.lower_bound(v + "/"); it != ids_.end() && it->first.starts_with(v + "/");) it = ids_.erase(it);
    return erledigt(std::move(a));
  }

 private:
  static Anfrage get(std::string url) { return ohne_koerper("GET", std::move(url)); }

  // The path below the drive's root: the configured root, then `pfad`.
  std::string voll(std::string_view pfad) const { return unter_wurzel(wurzel_, pfad); }

  // The first item named `name` directly in the folder `eltern` (the oldest).
  std::expected<std::optional<Element>, std::string> suchen(const std::string& eltern, const std::string& name,
                                                            bool nur_ordner) {
    std::string q = fmt::format("'{}' in parents and name = '{}' and trashed = false", abfragetext(eltern),
                                abfragetext(name));
    if (nur_ordner) q += fmt::format(" and mimeType = '{}'", ORDNERTYP);
    auto j = json_antwort(klient_.mit_token(
        get(fmt::format("{}/files?pageSize=10&{}&fields=files({})&q={}", api_, REIHENFOLGE, FELDER, prozent_kodieren(q)))));
    if (!j) return std::unexpected(std::move(j.error()));
    const auto liste = j->find("files");
    if (liste == j->end() || !liste->is_array()) return std::optional<Element>();
    for (const auto& f : *liste)
      if (json_text(f, "name") == name) {
        auto e = drive_element(f);
        if (e.id.empty()) continue;
        return std::optional<Element>(std::move(e));
      }
    return std::optional<Element>();
  }

  // The id of the folder `v`, level by level from the root; with `anlegen`
  // missing levels are created, without it a missing level gives none.
  std::expected<std::optional<std::string>, std::string> ordner_id(const std::string& v, bool anlegen) {
    if (auto it = ids_.find(v); it != ids_.end()) return std::optional<std::string>(it->second);
    auto [oben, name] = teilen(v);
    auto eltern = ordner_id(oben, anlegen);
    if (!eltern || !*eltern) return eltern;
    auto e = suchen(**eltern, name, true);
    if (!e) return std::unexpected(std::move(e.error()));
    std::string id;
    if (*e) {
      id = (*e)->id;
    } else {
      if (!anlegen) return std::optional<std::string>();
      const std::string koerper =
          json_kompakt({{"name", name}, {"mimeType", ORDNERTYP}, {"parents", nlohmann::json::array({**eltern})}});
      auto j = json_antwort(klient_.mit_token(Anfrage{.methode = "POST",
                                                      .url = api_ + "/files?fields=id",
                                                      .koepfe = {"Content-Type: application/json; charset=UTF-8"},
                                                      .koerper = Anfragekoerper{.daten = koerper},
                                                      .ziel = nullptr}));
      if (!j) return std::unexpected(std::move(j.error()));
      id = json_text(*j, "id");
      if (id.empty()) return std::unexpected(std::string("the service's answer holds no folder id"));
    }
    ids_[v] = id;
    return std::optional<std::string>(id);
  }

  // The item at `v` (the root is a folder).
  std::expected<std::optional<Element>, std::string> element(const std::string& v) {
    if (v.empty()) return std::optional<Element>(Element{.id = "root", .meta = {.groesse = 0, .geaendert = {}, .ist_ordner = true}});
    auto [oben, name] = teilen(v);
    auto eltern = ordner_id(oben, false);
    if (!eltern) return std::unexpected(std::move(eltern.error()));
    if (!*eltern) return std::optional<Element>();
    return suchen(**eltern, name, false);
  }

  Cloudklient klient_;
  std::string api_;
  std::string inhalt_;
  std::string wurzel_;
  Dienstgrenzen g_;
  std::uint64_t teil_;
  std::map<std::string, std::string> ids_;  // folder path below the drive root → id
};

}  // namespace

Fernspeicher_ptr gdrive_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                 std::string wurzel) {
  return std::make_shared<Gdrivespeicher>(std::move(zugang), g, e, std::move(wurzel));
}

}  // namespace korvane::dienste
