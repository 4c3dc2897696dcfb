// WebDAV (RFC 4918) on the HTTP layer: PROPFIND with depth 0 and 1, GET,
// PUT with the file's length, MKCOL level by level, DELETE.

#include <algorithm>

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"

namespace korvane::dienste {

namespace {

constexpr std::string_view PROPFIND_KOERPER =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/><D:getlastmodified/>"
    "</D:prop></D:propfind>\n";

bool ist_http_url(std::string_view u) { return u.starts_with("http://") || u.starts_with("https://"); }

class Webdavspeicher final : public Dienstbasis {
 public:
  std::string_view dienst() const override { return "webdav"; }
  bool auflistung_wie_metadaten() const override { return true; }

  Webdavspeicher(Httpzugang zugang, const Dienstgrenzen& g, std::string basis_url, std::vector<std::string> basis)
      : klient_(std::move(zugang), httpgrenzen(g), geheimnisse_),
        g_(g),
        basis_url_(std::move(basis_url)),
        basis_(std::move(basis)) {}

 protected:
  std::expected<void, std::string> pruefen() override {
    // The root must exist and take the credentials: a wrong endpoint path
    // fails here, not file by file later.
    return erledigt(propfind(url({}, true), "0"), 207);
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    for (const bool ordner : {false, true}) {
      if (pfad.empty() && !ordner) continue;
      auto erste = erstes_item(url(pfad, ordner));
      if (!erste) return std::unexpected(std::move(erste.error()));
      if (!*erste) continue;
      if (!**erste) return std::unexpected(std::string("the server's PROPFIND answer holds no item"));
      return **erste;
    }
    return std::nullopt;
  }

  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool nur_neu) override {
    return put(pfad, koerper, nur_neu);
  }

  // "If-None-Match: *": the server writes only while nothing is at the
  // path, and answers 412 when something is.
  bool bedingt_schreibbar() const override { return true; }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    Anfrage anfrage = ohne_koerper("GET", url(pfad, false));
    anfrage.ziel = &ziel;
    return erledigt(klient_.senden(anfrage));
  }

  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    if (pfad.empty()) return {};
    auto a = mkcol(pfad);
    if (a && angelegt(*a)) return {};
    if (!a || a->status != 409) return ordner_da(pfad, std::move(a));
    // A level above is missing: create them from the top down.
    std::string teilpfad;
    for (const auto& t : pfadteile(pfad)) {
      if (!teilpfad.empty()) teilpfad += '/';
      teilpfad += t;
      auto b = mkcol(teilpfad);
      if (!b || !angelegt(*b))
        if (auto r = ordner_da(teilpfad, std::move(b)); !r) return r;
    }
    return {};
  }

  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    const auto grenzen = listengrenzen(g_);
    Listensammler sammler(grenzen);
    const auto gelistet = pfadteile(pfad);
    std::size_t antworten = 0;
    auto da = propfind_lesen(url(pfad, true), "1", [&](Davantwort&& a) -> std::expected<void, std::string> {
      // The folder itself is one of the answers.
      if (++antworten > g_.eintraege_max + 1) return std::unexpected(zu_viele_eintraege(g_.eintraege_max));
      if (auto e = webdav_eintrag(a, gelistet)) return sammler.dazu(std::move(*e));
      return {};
    });
    if (!da) return std::unexpected(std::move(da.error()));
    if (!*da) return std::vector<Ferneintrag>();
    return std::move(sammler).ergebnis();
  }

  Httpklient& httpklient() override { return klient_; }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool ist_ordner) override {
    return erledigt(klient_.senden(ohne_koerper("DELETE", url(pfad, ist_ordner))));
  }

 private:
  std::string url(std::string_view pfad, bool ordner) const {
    std::string u = basis_url_;
    if (!pfad.empty()) {
      u += '/';
      u += prozent_kodieren(pfad, true);
    }
    if (ordner) u += '/';
    return u;
  }

  // PUT, straight to the file's own name (no part file: the condition holds
  // on the name itself); when the server answers that a folder above is
  // missing (409), the folders are created and the PUT is sent once more.
  // With `nur_neu` only while nothing is at the path: false when the server
  // refused for an item there.
  std::expected<bool, std::string> put(std::string_view pfad, const Anfragekoerper& koerper, bool nur_neu) {
    const auto schnitt = pfad.rfind('/');
    std::vector<std::string> koepfe;
    if (nur_neu) koepfe.emplace_back("If-None-Match: *");
    for (int versuch = 0;; ++versuch) {
      auto a = klient_.senden(Anfrage{.methode = "PUT", .url = url(pfad, false), .koepfe = koepfe, .koerper = koerper});
      if (nur_neu && a && a->status == 412) return false;
      // A folder at the path is refused with 409 whatever the condition:
      // there too something is there.
      if (nur_neu && a && a->status == 409)
        if (auto da = metadaten_lesen(pfad); da && *da) return false;
      if (!a || a->status != 409 || versuch > 0 || schnitt == std::string_view::npos) {
        if (auto r = erledigt(std::move(a)); !r) return std::unexpected(std::move(r.error()));
        return true;
      }
      if (auto r = ordner_erstellen(pfad.substr(0, schnitt)); !r) return std::unexpected(std::move(r.error()));
    }
  }

  std::expected<Antwort, std::string> propfind(const std::string& u, std::string_view tiefe,
                                               Koerperziel* ziel = nullptr) {
    return klient_.senden(Anfrage{.methode = "PROPFIND",
                                  .url = u,
                                  .koepfe = {"Depth: " + std::string(tiefe), "Content-Type: application/xml; charset=utf-8"},
                                  .koerper = Anfragekoerper{.daten = PROPFIND_KOERPER},
                                  .ziel = ziel});
  }

  // Reads the items of a PROPFIND answer as it arrives, each one handed to
  // `empfaenger`; false when the item does not exist.
  std::expected<bool, std::string> propfind_lesen(const std::string& u, std::string_view tiefe,
                                                  Xmlempfaenger<Davantwort> empfaenger) {
    Multistatusleser leser(basis_, std::move(empfaenger));
    Leseziel ziel(leser, 207, antwortgrenze(g_));
    auto a = propfind(u, tiefe, &ziel);
    if (a && a->status == 404) return false;
    if (auto r = erledigt(std::move(a), 207); !r) return std::unexpected(std::move(r.error()));
    return true;
  }

  // What the first item of a depth-0 PROPFIND answer says (none: the answer
  // holds none); none at all when the item does not exist.
  std::expected<std::optional<std::optional<Fernmetadaten>>, std::string> erstes_item(const std::string& u) {
    std::optional<Fernmetadaten> erste;
    auto da = propfind_lesen(u, "0", [&](Davantwort&& a) -> std::expected<void, std::string> {
      if (!erste) erste = a.meta;
      return {};
    });
    if (!da) return std::unexpected(std::move(da.error()));
    if (!*da) return std::nullopt;
    return erste;
  }

  std::expected<Antwort, std::string> mkcol(std::string_view pfad) {
    return klient_.senden(ohne_koerper("MKCOL", url(pfad, true)));
  }

  // 201 is new, 405 means it exists already.
  static bool angelegt(const Antwort& a) { return a.status == 201 || a.status == 405; }

  // A MKCOL that did not create the folder: when another connection made it
  // meanwhile (apache answers 403 when the folder appears between its own
  // check and its mkdir), the folder is there as asked; else the MKCOL's
  // failure stands.
  std::expected<void, std::string> ordner_da(std::string_view pfad, std::expected<Antwort, std::string> mkcol_antwort) {
    if (mkcol_antwort) {
      auto da = erstes_item(url(pfad, true));
      if (da && *da && **da && (**da)->ist_ordner) return {};
    }
    return erledigt(std::move(mkcol_antwort), 201);
  }

  Httpklient klient_;
  Dienstgrenzen g_;
  std::string basis_url_;             // endpoint and root, encoded, without a trailing "/"
  std::vector<std::string> basis_;    // the same as decoded pieces, to read hrefs against
};

}  // namespace

std::expected<Fernspeicher_ptr, std::string> webdav_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g) {
  auto endpunkt = konfig_wert(paare, "endpoint");
  if (!endpunkt || endpunkt->empty()) return std::unexpected(std::string("the WebDAV endpoint is missing"));
  if (!ist_http_url(*endpunkt))
    return std::unexpected(std::string("the WebDAV endpoint must be an http:// or https:// address"));
  std::string basis_url = *endpunkt;
  if (const auto q = basis_url.find_first_of("?#"); q != std::string::npos) basis_url.erase(q);
  while (basis_url.ends_with('/')) basis_url.pop_back();
  auto basis = url_pfadteile(basis_url);
  for (auto& t : wurzelteile(konfig_wert(paare, "root").value_or("/"))) {
    basis_url += '/';
    basis_url += prozent_kodieren(t);
    basis.push_back(std::move(t));
  }
  Httpzugang zugang;
  if (auto benutzer = konfig_wert(paare, "username")) {
    zugang = {.art = Httpzugang::Art::basic, .benutzer = *benutzer,
              .passwort = konfig_wert(paare, "password").value_or(""), .region = {}};
  }
  return std::make_shared<Webdavspeicher>(std::move(zugang), g, std::move(basis_url), std::move(basis));
}

}  // namespace korvane::dienste
