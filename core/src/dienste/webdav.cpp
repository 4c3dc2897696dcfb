// WebDAV (RFC 4918) on the HTTP layer: PROPFIND with depth 0 and 1, GET,
// PUT with the file's length into a part file and MOVE onto the final name,
// MKCOL level by level, DELETE.

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/speicher/auflistungspuffer.hpp"

namespace korvane::dienste {

namespace {

// The folder above a path ("" for a piece at the top) and its last piece.
std::pair<std::string_view, std::string_view> ordner_und_name(std::string_view pfad) {
  const auto schnitt = pfad.rfind('/');
  if (schnitt == std::string_view::npos) return {std::string_view(), pfad};
  return {pfad.substr(0, schnitt), pfad.substr(schnitt + 1)};
}

// A name as listings are compared here: its loose form, hashed, so that a
// server that shows a name in another case or Unicode form never counts as
// leaving it out.
std::uint64_t namensschluessel(std::string_view name) { return std::hash<std::string>{}(loser_name(name)); }

}  // namespace

// What the connections of one backend have learnt of the server:
//
// The folders the listings of any connection found missing and no
// connection has made since: their files' uploads make them first.
//
// What the listings of the last few folders showed, with what the backend
// has written into them since, so that an item found where its folder's
// listing had none stands out: a server that leaves names out of its
// listings (nginx, names that begin with a dot) has files that a restore,
// which goes by listings, never brings back. The first such item found is
// kept.
struct Webdavstand {
  static constexpr std::size_t FEHLEND_MAX = 100'000;
  // Folders whose listings are kept, and the names they hold together; a
  // larger listing is not kept.
  static constexpr std::size_t AUFLISTUNGEN_MAX = 64;
  static constexpr std::size_t NAMEN_MAX = 1'000'000;

  void fehlt(std::string_view ordner) {
    std::lock_guard l(sperre);
    if (fehlend.size() < FEHLEND_MAX) fehlend.emplace(ordner);
  }
  // Whether `ordner` or a level above it was found missing.
  bool fehlt_wohl(std::string_view ordner) {
    std::lock_guard l(sperre);
    if (fehlend.empty()) return false;
    for (std::string_view rest = ordner; !rest.empty();) {
      if (fehlend.contains(std::string(rest))) return true;
      const auto schnitt = rest.rfind('/');
      rest = schnitt == std::string_view::npos ? std::string_view() : rest.substr(0, schnitt);
    }
    return false;
  }
  // `ordner` is there now, and so is every level above it.
  void da(std::string_view ordner) {
    std::lock_guard l(sperre);
    for (std::string_view rest = ordner; !rest.empty();) {
      fehlend.erase(std::string(rest));
      const auto schnitt = rest.rfind('/');
      rest = schnitt == std::string_view::npos ? std::string_view() : rest.substr(0, schnitt);
    }
  }

  // Keeps the listing of `ordner`, in place of an older one. Returns the
  // folders listed before that lie directly in it and are not in it.
  std::vector<std::string> gelistet(std::string_view ordner, const std::vector<Ferneintrag>& eintraege) {
    if (verborgen_bekannt()) return {};
    if (eintraege.size() > NAMEN_MAX) {
      std::lock_guard l(sperre);
      vergessen(ordner);
      return {};
    }
    Auflistung neu{.ordner = std::string(ordner), .namen = {}, .dazu = {}};
    neu.namen.reserve(eintraege.size());
    for (const Ferneintrag& e : eintraege) neu.namen.push_back(namensschluessel(e.name));
    std::sort(neu.namen.begin(), neu.namen.end());
    std::lock_guard l(sperre);
    vergessen(ordner);
    std::vector<std::string> fehlend_darin;
    for (const Auflistung& a : auflistungen) {
      const auto [oben, name] = ordner_und_name(a.ordner);
      if (!a.ordner.empty() && oben == ordner && !neu.haelt(namensschluessel(name))) fehlend_darin.push_back(a.ordner);
    }
    while (!auflistungen.empty() &&
           (auflistungen.size() >= AUFLISTUNGEN_MAX || namen_gesamt + neu.namen.size() > NAMEN_MAX)) {
      namen_gesamt -= auflistungen.front().anzahl();
      auflistungen.pop_front();
    }
    namen_gesamt += neu.namen.size();
    auflistungen.push_back(std::move(neu));
    return fehlend_darin;
  }
  // The backend has made the item at `pfad` (and every level above it is
  // there): the kept listings hold them from now on.
  void geschrieben(std::string_view pfad) {
    if (verborgen_bekannt()) return;
    std::lock_guard l(sperre);
    for (std::string_view rest = pfad; !rest.empty();) {
      const auto [oben, name] = ordner_und_name(rest);
      if (Auflistung* a = finden(oben); a && !a->haelt(namensschluessel(name)) && namen_gesamt < NAMEN_MAX) {
        a->dazu.insert(namensschluessel(name));
        ++namen_gesamt;
      }
      rest = oben;
    }
  }
  // The folder at `pfad` was removed: its listing no longer holds.
  void entfernt(std::string_view pfad) {
    std::lock_guard l(sperre);
    vergessen(pfad);
  }
  // Whether the kept listing of the folder above `pfad` left it out.
  bool nicht_gelistet(std::string_view pfad) {
    if (pfad.empty() || verborgen_bekannt()) return false;
    const auto [oben, name] = ordner_und_name(pfad);
    std::lock_guard l(sperre);
    const Auflistung* a = finden(oben);
    return a && !a->haelt(namensschluessel(name));
  }
  void verbirgt(std::string_view pfad) {
    std::lock_guard l(sperre);
    if (!verborgen) verborgen = std::string(pfad);
    auflistungen.clear();
    namen_gesamt = 0;
  }
  std::optional<std::string> verborgen_lesen() {
    std::lock_guard l(sperre);
    return verborgen;
  }

  std::mutex sperre;
  std::unordered_set<std::string> fehlend;

 private:
  struct Auflistung {
    std::string ordner;
    std::vector<std::uint64_t> namen;           // as listed, sorted
    std::unordered_set<std::uint64_t> dazu;     // written since
    bool haelt(std::uint64_t n) const { return std::binary_search(namen.begin(), namen.end(), n) || dazu.contains(n); }
    std::size_t anzahl() const { return namen.size() + dazu.size(); }
  };

  bool verborgen_bekannt() {
    std::lock_guard l(sperre);
    return verborgen.has_value();
  }
  Auflistung* finden(std::string_view ordner) {
    for (Auflistung& a : auflistungen)
      if (a.ordner == ordner) return &a;
    return nullptr;
  }
  void vergessen(std::string_view ordner) {
    std::erase_if(auflistungen, [&](const Auflistung& a) {
      if (a.ordner != ordner) return false;
      namen_gesamt -= a.anzahl();
      return true;
    });
  }

  std::deque<Auflistung> auflistungen;  // the newest last
  std::size_t namen_gesamt = 0;
  std::optional<std::string> verborgen;
};

std::shared_ptr<Webdavstand> webdavstand_neu() { return std::make_shared<Webdavstand>(); }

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
      : klient_(std::move(zugang), httpgrenzen(g, false), geheimnisse_),
        g_(g),
        basis_url_(std::move(basis_url)),
        basis_(std::move(basis)),
        stand_(g.webdavstand ? g.webdavstand : webdavstand_neu()) {}

 protected:
  std::expected<void, std::string> pruefen() override {
    // The root must exist, take the credentials and be a folder: a wrong
    // endpoint path fails here, not file by file later. (Some servers
    // answer for a file asked as a folder, with the file.)
    auto a = erfolgreich(propfind(url({}, true), "0"), 207);
    if (!a) return std::unexpected(std::move(a.error()));
    auto antworten = webdav_multistatus_lesen(a->koerper, basis_);
    if (!antworten) return std::unexpected(std::move(antworten.error()));
    const auto selbst = std::find_if(antworten->begin(), antworten->end(),
                                     [](const Davantwort& d) { return d.unter_basis && d.teile.empty(); });
    if (selbst == antworten->end() && antworten->empty())
      return std::unexpected(std::string("the server's PROPFIND answer holds no item"));
    if (!(selbst == antworten->end() ? antworten->front() : *selbst).meta.ist_ordner)
      return std::unexpected(std::string("the WebDAV address names a file, not a folder"));
    return {};
  }

  std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) override {
    for (const bool ordner : {false, true}) {
      if (pfad.empty() && !ordner) continue;
      auto erste = erstes_item(url(pfad, ordner));
      if (!erste) return std::unexpected(std::move(erste.error()));
      if (!*erste) continue;
      if (!**erste) return std::unexpected(std::string("the server's PROPFIND answer holds no item"));
      if (stand_->nicht_gelistet(pfad)) bestaetigen(pfad);
      return **erste;
    }
    return std::nullopt;
  }

  std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                           bool nur_neu) override {
    return put(pfad, koerper, nur_neu);
  }

  // The part file's MOVE with "Overwrite: F": the server puts it in place
  // only while nothing is at the path, and answers 412 when something is.
  bool bedingt_schreibbar() const override { return true; }

  std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) override {
    Anfrage anfrage = ohne_koerper("GET", url(pfad, false));
    anfrage.ziel = &ziel;
    return erledigt(klient_.senden(anfrage));
  }

  std::expected<void, std::string> ordner_erstellen(std::string_view pfad) override {
    auto r = ordner_machen(pfad);
    if (r) {
      stand_->da(pfad);
      stand_->geschrieben(pfad);
    }
    return r;
  }

  std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) override {
    auto eintraege = auflistung(pfad);
    if (!eintraege) return std::unexpected(std::move(eintraege.error()));
    if (!*eintraege) {
      if (!pfad.empty()) stand_->fehlt(pfad);
      return std::vector<Ferneintrag>();
    }
    // A folder that lists is there: in the listing above it, and in this
    // one every folder listed before that lies in it.
    if (stand_->nicht_gelistet(pfad)) bestaetigen(pfad);
    for (const std::string& kind : stand_->gelistet(pfad, **eintraege)) {
      if (stand_->verborgen_lesen()) break;
      (void)metadaten_lesen(kind);
    }
    return std::move(**eintraege);
  }

  std::optional<std::string> ungelistet() const override { return stand_->verborgen_lesen(); }

  Httpklient& httpklient() override { return klient_; }

  std::expected<void, std::string> entfernen(std::string_view pfad, bool ist_ordner) override {
    auto r = erledigt(klient_.senden(ohne_koerper("DELETE", url(pfad, ist_ordner))));
    if (r && ist_ordner) stand_->entfernt(pfad);
    return r;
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

  // MKCOL of the folder; when a level above is missing (409), of every
  // level from the top down.
  std::expected<void, std::string> ordner_machen(std::string_view pfad) {
    if (pfad.empty()) return {};
    auto a = mkcol(pfad);
    if (a && angelegt(*a)) return {};
    if (!a || a->status != 409) return ordner_da(pfad, std::move(a));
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

  // The upload goes to the part file beside the final name and is moved
  // onto it only when complete, so no server (not even one that writes a
  // PUT's body straight into the file) ever shows a cut-off file under the
  // final name. The MOVE is sent with "Overwrite: F" first, which every
  // server refuses (412) while an item is at the final name: with
  // `nur_neu` that item stays (false); else a file there is replaced by a
  // MOVE with "Overwrite: T", a folder never. A part file that cannot be
  // put in place is removed when the server still answers.
  std::expected<bool, std::string> put(std::string_view pfad, const Anfragekoerper& koerper, bool nur_neu) {
    const auto schnitt = pfad.rfind('/');
    const std::string_view ordner = schnitt == std::string_view::npos ? std::string_view() : pfad.substr(0, schnitt);
    const std::string_view name = schnitt == std::string_view::npos ? pfad : pfad.substr(schnitt + 1);
    const std::string teil = (ordner.empty() ? std::string() : std::string(ordner) + "/") + plattform::teildatei_name(name);
    // A folder a listing found missing is made before its files go up:
    // servers answer a PUT into a missing folder with 409, 404 or 500.
    if (stand_->fehlt_wohl(ordner))
      if (auto r = ordner_erstellen(ordner); !r) return std::unexpected(std::move(r.error()));
    for (int versuch = 0;; ++versuch) {
      auto a = klient_.senden(Anfrage{.methode = "PUT", .url = url(teil, false), .koepfe = {}, .koerper = koerper});
      if (a && a->erfolg()) break;
      // Refused because its folder is missing (whatever the status says):
      // the folders are made and the PUT is sent once more. A folder that
      // another connection has made meanwhile is there now: the PUT is sent
      // once more after the answers servers give for a missing folder.
      if (a && versuch == 0 && !ordner.empty() && a->status >= 400 && !beschaeftigt(*a) &&
          (ordner_fehlt(ordner) || a->status == 404 || a->status == 409 || a->status == 500)) {
        if (auto r = ordner_erstellen(ordner); !r) return std::unexpected(std::move(r.error()));
        continue;
      }
      return fehlschlag(teil, std::move(a));
    }
    auto m = move(teil, pfad, false);
    if (m && m->erfolg()) return geschrieben(pfad);
    if (m && (m->status == 412 || m->status == 409)) {
      // Something is at the final name (409: a folder, on some servers).
      auto da = metadaten_lesen(pfad);
      if (!da) return fehlschlag(teil, std::unexpected(std::move(da.error())));
      if (*da && nur_neu) {
        (void)entfernen(teil, false);
        return false;
      }
      if (*da && (*da)->ist_ordner) {
        (void)entfernen(teil, false);
        return std::unexpected(std::string("a folder stands at the file's path"));
      }
      if (*da) m = move(teil, pfad, true);
      if (m && m->erfolg()) return geschrieben(pfad);
    }
    return fehlschlag(teil, std::move(m));
  }

  bool geschrieben(std::string_view pfad) {
    stand_->geschrieben(pfad);
    return true;
  }

  // The failure of an upload whose part file is at `teil`: removed when the
  // server answered and was not busy (a lost connection or a server that
  // stays busy is not waited for once more; the next upload of the file
  // writes over what is left).
  std::expected<bool, std::string> fehlschlag(const std::string& teil, std::expected<Antwort, std::string> a) {
    if (a && !beschaeftigt(*a)) (void)entfernen(teil, false);
    auto r = erledigt(std::move(a));
    return std::unexpected(r ? std::string("the server did not take the upload") : std::move(r.error()));
  }

  std::expected<Antwort, std::string> move(const std::string& von, std::string_view nach, bool ersetzen) {
    return klient_.senden(Anfrage{.methode = "MOVE",
                                  .url = url(von, false),
                                  .koepfe = {"Destination: " + url(nach, false),
                                             std::string("Overwrite: ") + (ersetzen ? "T" : "F")},
                                  .koerper = {}});
  }

  // The entries of the folder at `pfad`; none when it does not exist.
  // Read as the answer arrives, each entry counted as it comes.
  std::expected<std::optional<std::vector<Ferneintrag>>, std::string> auflistung(std::string_view pfad) {
    Listensammler sammler(listengrenzen(g_));
    const auto gelistet = pfadteile(pfad);
    std::size_t antworten = 0;
    auto da = propfind_lesen(url(pfad, true), "1", [&](Davantwort&& a) -> std::expected<void, std::string> {
      // The folder itself is one of the answers.
      if (++antworten > g_.eintraege_max + 1) return std::unexpected(zu_viele_eintraege(g_.eintraege_max));
      if (auto e = webdav_eintrag(a, gelistet)) return sammler.dazu(std::move(*e));
      return {};
    });
    if (!da) return std::unexpected(std::move(da.error()));
    if (!*da) return std::nullopt;
    return std::move(sammler).ergebnis();
  }

  // An item is at `pfad` where the kept listing of its folder had none: the
  // folder is listed once more (another program may have put the item
  // there since), and when the item is still left out, the server hides it.
  void bestaetigen(std::string_view pfad) {
    const std::string_view ordner = ordner_und_name(pfad).first;
    auto eintraege = auflistung(ordner);
    if (!eintraege || !*eintraege) return;
    (void)stand_->gelistet(ordner, **eintraege);
    if (stand_->nicht_gelistet(pfad)) stand_->verbirgt(pfad);
  }

  // Whether the folder is missing, by a PROPFIND of its own.
  bool ordner_fehlt(std::string_view ordner) {
    auto da = erstes_item(url(ordner, true));
    return da && !*da;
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

  // Refused for being busy (after the HTTP layer's waits).
  static bool beschaeftigt(const Antwort& a) { return a.status == 429 || a.status == 503; }

  // 201 is new, 405 means it exists already.
  static bool angelegt(const Antwort& a) { return a.status == 201 || a.status == 405; }

  // A MKCOL that did not create the folder: when another connection made it
  // meanwhile (apache answers 403 when the folder appears between its own
  // check and its mkdir), the folder is there as asked; else the MKCOL's
  // failure stands. A server that locks a folder while a request makes it
  // (rclone) answers another MKCOL of it meanwhile with 423: that one is
  // sent again after a pause, a few times.
  std::expected<void, std::string> ordner_da(std::string_view pfad, std::expected<Antwort, std::string> mkcol_antwort) {
    for (int versuch = 1; mkcol_antwort; ++versuch) {
      auto da = erstes_item(url(pfad, true));
      if (da && *da && **da && (**da)->ist_ordner) return {};
      if (mkcol_antwort->status != 423 || versuch > 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * versuch));
      mkcol_antwort = mkcol(pfad);
      if (mkcol_antwort && angelegt(*mkcol_antwort)) return {};
    }
    return erledigt(std::move(mkcol_antwort), 201);
  }

  Httpklient klient_;
  Dienstgrenzen g_;
  std::string basis_url_;             // endpoint and root, encoded, without a trailing "/"
  std::vector<std::string> basis_;    // the same as decoded pieces, to read hrefs against
  std::shared_ptr<Webdavstand> stand_;
};

bool ist_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<std::string, std::string> adresse_kodieren(std::string_view adresse) {
  const auto schema = adresse.find("://");
  const std::size_t host = schema == std::string_view::npos ? 0 : schema + 3;
  const std::size_t pfad = std::min(adresse.find('/', host), adresse.size());
  for (const char c : adresse.substr(0, pfad))
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return std::unexpected(std::string("the address's host part holds a space or a character beyond ASCII"));
  std::string aus(adresse.substr(0, pfad));
  constexpr std::string_view ERLAUBT = "-._~!$&'()*+,;=:@/";
  for (std::size_t i = pfad; i < adresse.size(); ++i) {
    const auto b = static_cast<unsigned char>(adresse[i]);
    const bool escape = b == '%' && i + 2 < adresse.size() && ist_hex(adresse[i + 1]) && ist_hex(adresse[i + 2]);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (alnum || ERLAUBT.find(static_cast<char>(b)) != std::string_view::npos || escape)
      aus += static_cast<char>(b);
    else
      aus += fmt::format("%{:02X}", b);
  }
  return aus;
}

std::expected<Fernspeicher_ptr, std::string> webdav_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g) {
  auto endpunkt = konfig_wert(paare, "endpoint");
  if (!endpunkt || endpunkt->empty()) return std::unexpected(std::string("the WebDAV endpoint is missing"));
  if (!ist_http_url(*endpunkt))
    return std::unexpected(std::string("the WebDAV endpoint must be an http:// or https:// address"));
  std::string basis_url = *endpunkt;
  if (const auto q = basis_url.find_first_of("?#"); q != std::string::npos) basis_url.erase(q);
  auto kodiert = adresse_kodieren(basis_url);
  if (!kodiert) return std::unexpected(std::move(kodiert.error()));
  basis_url = std::move(*kodiert);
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
