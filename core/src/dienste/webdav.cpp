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

class Webdavspeicher final : public Dienstspeicher {
 public:
  std::string_view dienst() const override { return "webdav"; }
  bool auflistung_wie_metadaten() const override { return true; }

  Webdavspeicher(Httpzugang zugang, const Dienstgrenzen& g, std::string basis_url, std::vector<std::string> basis)
      : klient_(std::move(zugang), Httpgrenzen{.verbindungszeit_sekunden = 30, .langsam_sekunden = g.langsam_sekunden}),
        basis_url_(std::move(basis_url)),
        basis_(std::move(basis)) {}

  std::expected<void, Meldung> verbindung_pruefen() override {
    // The root must exist and take the credentials: a wrong endpoint path
    // fails here, not file by file later.
    auto a = propfind(url({}, true), "0");
    if (!a) return std::unexpected(ziel_nicht_erreichbar(std::move(a.error())));
    if (a->status != 207) return std::unexpected(ziel_nicht_erreichbar(antwort_fehlertext(*a)));
    return {};
  }

  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    for (const bool ordner : {false, true}) {
      if (pfad.empty() && !ordner) continue;
      auto a = propfind(url(pfad, ordner), "0");
      if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
      if (a->status == 404) continue;
      if (a->status != 207) return std::unexpected(datei_fehler(antwort_fehlertext(*a)));
      auto antworten = webdav_multistatus_lesen(a->koerper, basis_);
      if (!antworten) return std::unexpected(datei_fehler(std::move(antworten.error())));
      if (antworten->empty()) return std::unexpected(datei_fehler("the server's PROPFIND answer holds no item"));
      return antworten->front().meta;
    }
    return std::optional<Fernmetadaten>();
  }

  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    auto d = plattform::Datei::oeffnen(datei, plattform::Datei::Modus::lesen);
    if (!d) return std::unexpected(datei_fehler(d.error()));
    auto meta = d->metadaten();
    if (!meta) return std::unexpected(datei_fehler(meta.error()));
    return ablegen(pfad, Anfragekoerper{.daten = {}, .datei = &*d, .ab = 0, .laenge = meta->groesse});
  }

  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) override {
    Dateiziel ziel(datei);
    if (auto r = datei_ergebnis(klient_.senden(Anfrage{.methode = "GET", .url = url(pfad, false), .koepfe = {}, .koerper = {}, .ziel = &ziel})); !r) return std::unexpected(std::move(r.error()));
    return ziel.geschrieben();
  }

  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override {
    return ablegen(pfad, Anfragekoerper{.daten = {reinterpret_cast<const char*>(daten.data()), daten.size()}});
  }

  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override {
    if (pfad.empty()) return {};
    auto a = mkcol(pfad);
    if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
    if (a->status == 201 || a->status == 405) return {};  // 405: it exists already
    if (a->status != 409) return std::unexpected(datei_fehler(antwort_fehlertext(*a)));
    // A level above is missing: create them from the top down.
    const auto teile = pfadteile(pfad);
    std::string teilpfad;
    for (const auto& t : teile) {
      if (!teilpfad.empty()) teilpfad += '/';
      teilpfad += t;
      auto b = mkcol(teilpfad);
      if (!b) return std::unexpected(datei_fehler(std::move(b.error())));
      if (b->status != 201 && b->status != 405) return std::unexpected(datei_fehler(antwort_fehlertext(*b)));
    }
    return {};
  }

  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    auto a = propfind(url(pfad, true), "1");
    if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
    if (a->status == 404) return std::vector<Ferneintrag>();
    if (a->status != 207) return std::unexpected(datei_fehler(antwort_fehlertext(*a)));
    auto antworten = webdav_multistatus_lesen(a->koerper, basis_);
    if (!antworten) return std::unexpected(datei_fehler(std::move(antworten.error())));
    auto eintraege = webdav_eintraege(*antworten, pfadteile(pfad));
    eintraege_sortieren(eintraege);
    return eintraege;
  }

  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) override {
    return datei_ergebnis(klient_.senden(Anfrage{.methode = "DELETE", .url = url(pfad, ist_ordner), .koepfe = {}, .koerper = {}, .ziel = nullptr}));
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

  std::expected<Antwort, std::string> propfind(const std::string& u, std::string_view tiefe) {
    return klient_.senden(Anfrage{.methode = "PROPFIND",
                                  .url = u,
                                  .koepfe = {"Depth: " + std::string(tiefe), "Content-Type: application/xml; charset=utf-8"},
                                  .koerper = Anfragekoerper{.daten = PROPFIND_KOERPER}});
  }

  std::expected<Antwort, std::string> mkcol(std::string_view pfad) {
    return klient_.senden(Anfrage{.methode = "MKCOL", .url = url(pfad, true), .koepfe = {}, .koerper = {}, .ziel = nullptr});
  }

  // PUT; when the server answers that a folder above is missing (409), the
  // folders are created and the PUT is sent once more.
  std::expected<void, Meldung> ablegen(std::string_view pfad, const Anfragekoerper& koerper) {
    for (int versuch = 0; versuch < 2; ++versuch) {
      auto a = klient_.senden(Anfrage{.methode = "PUT", .url = url(pfad, false), .koepfe = {}, .koerper = koerper});
      if (!a) return std::unexpected(datei_fehler(std::move(a.error())));
      if (a->erfolg()) return {};
      const auto schnitt = pfad.rfind('/');
      if (a->status != 409 || versuch > 0 || schnitt == std::string_view::npos)
        return std::unexpected(datei_fehler(antwort_fehlertext(*a)));
      if (auto r = ordner_anlegen(pfad.substr(0, schnitt)); !r) return r;
    }
    return {};
  }

  Httpklient klient_;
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
