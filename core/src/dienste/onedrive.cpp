// OneDrive through Microsoft Graph v1.0: items addressed by path under the
// drive root, simple uploads up to a size and upload sessions above it,
// downloads through the service's redirect, @odata.nextLink paging.

#include <algorithm>

#include <fmt/format.h>

#include "dienste/cloud.hpp"
#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/text.hpp"

namespace korvane::dienste {

namespace {

constexpr std::uint64_t TEIL_RASTER = 320 * 1024;

Fernmetadaten graph_meta(const nlohmann::json& item) {
  Fernmetadaten m;
  m.ist_ordner = item.contains("folder") || item.contains("root");
  if (const auto g = item.find("size"); !m.ist_ordner && g != item.end() && g->is_number_unsigned())
    m.groesse = g->get<std::uint64_t>();
  if (auto z = json_text(item, "lastModifiedDateTime"); !z.empty()) m.geaendert = iso_datum_lesen(z);
  return m;
}

class Onedrivespeicher final : public Dienstbasis {
 public:
  std::string_view dienst() const override { return "onedrive"; }
  bool auflistung_wie_metadaten() const override { return true; }
  // The service does not tell "A" from "a": both name one item.
  bool gross_klein_gleich() const override { return true; }

  Onedrivespeicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e, std::string wurzel)
      : klient_(std::move(zugang), g, geheimnisse_), g_(g), api_(e.api), wurzel_(std::move(wurzel)) {
    teil_ = std::max<std::uint64_t>(TEIL_RASTER, g_.onedrive_teil / TEIL_RASTER * TEIL_RASTER);
  }

 protected:
  std::expected<void, std::string> pruefen() override {
    auto a = klient_.mit_token(get(item_url({})));
    if (a && a->status == 404) return {};
    return erledigt(std::move(a));
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    // Graph knows a folder under its path without "/": one request serves both forms.
    auto a = klient_.mit_token(get(item_url(pfad)));
    if (a && a->status == 404) return std::nullopt;
    auto j = json_antwort(std::move(a));
    if (!j) return std::unexpected(std::move(j.error()));
    return graph_meta(*j);
  }

  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool nur_neu) override {
    return hochladen_als(pfad, koerper, nur_neu);
  }

  // conflictBehavior "fail": the service refuses (409 nameAlreadyExists)
  // where an item is at the path.
  bool bedingt_schreibbar() const override { return true; }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    Anfrage anfrage = get(unter_url(pfad, "content"));
    anfrage.ziel = &ziel;
    auto a = klient_.mit_token(anfrage);
    if (a && (a->status == 301 || a->status == 302 || a->status == 303 || a->status == 307)) {
      // The content lies on another host, reached by a pre-authenticated
      // address: the token must not go there.
      const auto ort = a->kopf("location");
      if (!ort || !(ort->starts_with("https://") || ort->starts_with("http://")))
        return std::unexpected(std::string("the service's download redirect holds no address"));
      Anfrage weiter = ohne_koerper("GET", std::string(*ort));
      weiter.ziel = &ziel;
      a = klient_.ohne_token(weiter);
    }
    return erledigt(std::move(a));
  }

  // Level by level from the top; 409 means the level exists.
  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    std::string eltern;
    for (const auto& teil : pfadteile(pfad)) {
      const std::string koerper = json_kompakt(
          {{"name", teil}, {"folder", nlohmann::json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}});
      auto a = klient_.mit_token(Anfrage{.methode = "POST",
                                         .url = unter_url(eltern, "children"),
                                         .koepfe = {"Content-Type: application/json"},
                                         .koerper = Anfragekoerper{.daten = koerper},
                                         .ziel = nullptr});
      if (!a || a->status != 409)
        if (auto r = erledigt(std::move(a)); !r) return r;
      if (!eltern.empty()) eltern += '/';
      eltern += teil;
    }
    return {};
  }

  // The pages of a listing are addressed by their whole address (@odata.nextLink).
  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    const std::string erste = unter_url(pfad, "children") + "?$select=name,size,lastModifiedDateTime,folder,file";
    return seitenweise(
        [&](const std::string& url) -> std::expected<std::optional<Seite>, std::string> {
          auto a = klient_.mit_token(get(url));
          if (a && a->status == 404) return std::nullopt;
          auto j = json_antwort(std::move(a));
          if (!j) return std::unexpected(std::move(j.error()));
          Seite seite;
          if (const auto werte = j->find("value"); werte != j->end() && werte->is_array()) {
            for (const auto& item : *werte) {
              const std::string name = json_text(item, "name");
              if (fernname_zulaessig(name)) seite.eintraege.push_back(als_eintrag(name, graph_meta(item)));
            }
          }
          if (auto naechste = json_text(*j, "@odata.nextLink"); !naechste.empty()) {
            // The next page carries the token: only to the API's own address.
            if (!naechste.starts_with(api_ + "/"))
              return std::unexpected(std::string("the service's next page lies outside its API address"));
            seite.weiter = std::move(naechste);
          }
          return seite;
        },
        listengrenzen(g_), erste);
  }

  Httpklient& httpklient() override { return klient_.http(); }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool) override {
    return erledigt(klient_.mit_token(ohne_koerper("DELETE", item_url(pfad))));
  }
 private:
  static Anfrage get(std::string url) { return ohne_koerper("GET", std::move(url)); }

  // "root:/a/b:" for a path below the drive root, "root" for the root itself.
  std::string adresse(std::string_view pfad) const {
    const std::string voll = unter_wurzel(wurzel_, pfad);
    if (voll.empty()) return api_ + "/me/drive/root";
    return fmt::format("{}/me/drive/root:/{}:", api_, prozent_kodieren(voll, true));
  }
  std::string item_url(std::string_view pfad) const { return adresse(pfad); }
  std::string unter_url(std::string_view pfad, std::string_view was) const {
    return fmt::format("{}/{}", adresse(pfad), was);
  }



  // The upload, in one request or a session by size; PUT by path creates
  // missing folders. An item at the path is replaced, or with `nur_neu`
  // left alone: false when the service refused for it.
  std::expected<bool, std::string> hochladen_als(std::string_view pfad, const Anfragekoerper& koerper, bool nur_neu) {
    if (pfad.empty()) return std::unexpected(std::string("a file cannot take the place of the base folder"));
    const std::string_view verhalten = nur_neu ? "fail" : "replace";
    auto a = koerper.groesse() > g_.onedrive_einzel_max
                 ? in_sitzung(pfad, koerper, verhalten)
                 : klient_.mit_token(Anfrage{.methode = "PUT",
                                             .url = fmt::format("{}?@microsoft.graph.conflictBehavior={}",
                                                                unter_url(pfad, "content"), verhalten),
                                             .koepfe = {"Content-Type: application/octet-stream"},
                                             .koerper = koerper,
                                             .ziel = nullptr});
    // The service names a file above the path the same way: only an item
    // at the path itself counts as there.
    if (nur_neu && a && a->status == 409 && antwort_fehlertext(*a).find("nameAlreadyExists") != std::string::npos)
      if (auto da = metadaten_lesen(pfad); da && *da) return false;
    if (auto r = erledigt(std::move(a)); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  // The answer to the session's last chunk, or the failing one (a failed
  // session is dropped).
  std::expected<Antwort, std::string> in_sitzung(std::string_view pfad, const Anfragekoerper& koerper,
                                                 std::string_view verhalten) {
    const std::string auftrag = json_kompakt({{"item", {{"@microsoft.graph.conflictBehavior", verhalten}}}});
    auto a = klient_.mit_token(Anfrage{.methode = "POST",
                                       .url = unter_url(pfad, "createUploadSession"),
                                       .koepfe = {"Content-Type: application/json"},
                                       .koerper = Anfragekoerper{.daten = auftrag},
                                       .ziel = nullptr});
    if (!a || !a->erfolg()) return a;
    auto j = json_antwort(std::move(a));
    if (!j) return std::unexpected(std::move(j.error()));
    const std::string sitzung = json_text(*j, "uploadUrl");
    if (!sitzung.starts_with("https://") && !sitzung.starts_with("http://"))
      return std::unexpected(std::string("the service's upload session holds no address"));

    const std::uint64_t gesamt = koerper.groesse();
    std::expected<Antwort, std::string> t = Antwort{};
    for (std::uint64_t ab = 0; ab < gesamt;) {
      const std::uint64_t laenge = std::min(teil_, gesamt - ab);
      // The session address is the credential: the chunks carry no token.
      t = klient_.ohne_token(Anfrage{
          .methode = "PUT",
          .url = sitzung,
          .koepfe = {fmt::format("Content-Range: bytes {}-{}/{}", ab, ab + laenge - 1, gesamt)},
          .koerper = teilkoerper(koerper, ab, laenge),
          .ziel = nullptr});
      if (!t || !t->erfolg()) {
        klient_.ohne_token(ohne_koerper("DELETE", sitzung));
        return t;
      }
      ab += laenge;
    }
    return t;
  }

  Cloudklient klient_;
  Dienstgrenzen g_;
  std::string api_;
  std::string wurzel_;
  std::uint64_t teil_;
};

}  // namespace

Fernspeicher_ptr onedrive_speicher(Oauthzugang zugang, const Dienstgrenzen& g, const Dienstendpunkte& e,
                                   std::string wurzel) {
  return std::make_shared<Onedrivespeicher>(std::move(zugang), g, e, std::move(wurzel));
}

}  // namespace korvane::dienste
