/*
 * Turns the individual storage services into one storage interface. It covers configuration
 * lookup, error texts built from failed answers, listings read page by page within fixed bounds,
 * and Dienstbasis, which wraps each service operation with credential masking, sorting and one
 * retry after a transport failure. The public builder puts the service name, configuration and
 * limits into a shared Bauplan, along with token, WebDAV and throttling state created once. Every
 * Dienstverbindung built from that plan, including extra ones from zweitverbindung, therefore
 * shares that state and starts from the newest refresh token any of them received.
 */
#include "korvane/dienste/dienstspeicher.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <iterator>
#include <type_traits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dienste/cloud.hpp"
#include "dienste/dienste_intern.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "korvane/speicher/weiterleitung.hpp"
#include "korvane/text.hpp"

namespace korvane {

namespace dienste {

std::optional<std::string> konfig_wert(const Dienstkonfiguration& paare, std::string_view schluessel) {
  // The loop never stops early, so the last pair wins: ("root","/a") then ("root","/b") gives
  // "/b". zweitverbindung relies on this when it appends a newer refresh token.
  std::optional<std::string> wert;
  for (const auto& [k, v] : paare)
    if (k == schluessel) wert = v;
  return wert;
}

namespace {

// The service's code and message in a JSON error body (Graph, Drive, Dropbox, OAuth).
std::pair<std::string, std::string> json_fehler(const nlohmann::json& j) {
  std::string code, nachricht;
  // Graph and Drive nest code and message in an "error" object; OAuth puts a string in "error" and
  // the text in "error_description".
  const auto f = j.find("error");
  if (f != j.end() && f->is_object()) {  // Graph and Drive
    code = json_text(*f, "code");
    if (code.empty()) code = json_text(*f, "status");
    nachricht = json_text(*f, "message");
  } else if (f != j.end() && f->is_string()) {  // OAuth
    code = f->get<std::string>();
    nachricht = json_text(j, "error_description");
  }
  // Dropbox's error_summary replaces any code found above.
  if (auto s = json_text(j, "error_summary"); !s.empty()) code = s;  // Dropbox
  return {code, nachricht};
}

// Where a redirect points, as far as it may be shown: scheme, host and path,
// without a user name or password before the host and without the query
// (both may carry credentials).
std::string gezeigte_adresse(std::string_view ort) {
  ort = ort.substr(0, ort.find_first_of("?#"));
  std::string aus;
  if (const auto schema = ort.find("://"); schema != std::string_view::npos) {
    aus = std::string(ort.substr(0, schema + 3));
    ort.remove_prefix(schema + 3);
    // Only an '@' before the first '/' after the scheme is taken as user information. rfind drops
    // everything up to the last such '@'. Without "://" the text is kept as it is, minus the
    // query.
    const auto pfad = std::min(ort.find('/'), ort.size());
    if (const auto at = ort.substr(0, pfad).rfind('@'); at != std::string_view::npos) ort.remove_prefix(at + 1);
  }
  aus += ort;
  return text::begrenzt(aus, 2048);
}

}  // namespace

std::string json_text(const nlohmann::json& objekt, std::string_view name) {
  // Any non-object, such as an array or null, gives an empty text, so callers may pass untested
  // values.
  if (!objekt.is_object()) return {};
  const auto it = objekt.find(name);
  if (it == objekt.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string antwort_fehlertext(const Antwort& antwort) {
  std::string_view koerper = antwort.koerper;
  // Leading whitespace is skipped so that a body such as "\n {...}" is still recognised as JSON.
  while (!koerper.empty() && (koerper.front() == ' ' || koerper.front() == '\n' || koerper.front() == '\r' ||
                              koerper.front() == '\t'))
    koerper.remove_prefix(1);
  std::pair<std::string, std::string> fehler;
  // A body that starts with '{' but does not parse leaves code and message empty, and only the
  // status is described. Any other body goes to the XML reader.
  if (koerper.starts_with('{')) {
    if (const auto j = nlohmann::json::parse(koerper, nullptr, false); j.is_object()) fehler = json_fehler(j);
  } else {
    fehler = fehlerkoerper_lesen(koerper);
  }
  std::string text = status_text(antwort.status, fehler.first, fehler.second);
  // A redirect is never followed, but the user learns where it points.
  if (const auto ort = antwort.kopf("location"); ort && antwort.status >= 300 && antwort.status < 400)
    text += fmt::format(": Location {}", gezeigte_adresse(*ort));
  // The HTTP layer's throttling note, when there is one, is appended in parentheses.
  if (!antwort.drosselhinweis.empty()) text += fmt::format(" ({})", antwort.drosselhinweis);
  return text;
}

std::expected<Antwort, std::string> erfolgreich(std::expected<Antwort, std::string> antwort, long status) {
  if (!antwort) return antwort;
  // Status 0 accepts any answer that erfolg() calls successful. A named status must match exactly,
  // so erfolgreich(a, 201) refuses a 200.
  if (status != 0 ? antwort->status != status : !antwort->erfolg())
    return std::unexpected(antwort_fehlertext(*antwort));
  return antwort;
}

std::expected<void, std::string> erledigt(std::expected<Antwort, std::string> antwort, long status) {
  auto a = erfolgreich(std::move(antwort), status);
  if (!a) return std::unexpected(std::move(a.error()));
  return {};
}

namespace {


}  // namespace

std::string zu_viele_eintraege(std::size_t eintraege_max) {
  return fmt::format("the server's listing holds more than {} entries, more than one folder may hold here",
                     eintraege_max);
}

std::expected<void, std::string> Listensammler::dazu(Ferneintrag eintrag) {
  // Checked before adding: with eintraege_max 3, the fourth entry fails and is not stored.
  if (anzahl_ >= g_.eintraege_max) return std::unexpected(zu_viele_eintraege(g_.eintraege_max));
  // The size is counted before the check, so a refused entry is still counted. This does not
  // matter because the listing ends with the error.
  bytes_ += eintragsbytes(eintrag);
  if (bytes_ > g_.bytes_max)
    return std::unexpected(fmt::format("the server's listing takes more than {} bytes in memory, more than one folder "
                                       "may take here",
                                       g_.bytes_max));
  // Each block reserves BLOCK slots once, so push_back into it never reallocates or leaves spare
  // room of a growing array.
  if (bloecke_.empty() || bloecke_.back().size() == BLOCK) {
    bloecke_.emplace_back();
    bloecke_.back().reserve(BLOCK);
  }
  bloecke_.back().push_back(std::move(eintrag));
  ++anzahl_;
  return {};
}

std::expected<void, std::string> Listensammler::seite_fertig() {
  ++seiten_;
  // A page without entries counts too: new pointers to empty pages must end as well.
  leer_in_folge_ = anzahl_ == bei_seitenbeginn_ ? leer_in_folge_ + 1 : 0;
  bei_seitenbeginn_ = anzahl_;
  if (leer_in_folge_ > g_.leere_seiten_max)
    return std::unexpected(fmt::format("the server sent more than {} pages in a row without entries", g_.leere_seiten_max));
  // With seiten_sockel 1000 and 10 entries, page 1006 fails because 1006 > 1000 + 10/2.
  if (seiten_ > g_.seiten_sockel + anzahl_ / 2)
    return std::unexpected(fmt::format("the server sent {} pages for {} entries, more than {} and one page for every "
                                       "two entries",
                                       seiten_, anzahl_, g_.seiten_sockel));
  return {};
}

std::vector<Ferneintrag> Listensammler::ergebnis() && {
  std::vector<Ferneintrag> aus;
  // The exact count is reserved, and each block is released as soon as it has been moved. This
  // keeps the memory held near one copy of the entries plus one block.
  aus.reserve(anzahl_);
  for (auto& block : bloecke_) {
    std::move(block.begin(), block.end(), std::back_inserter(aus));
    std::vector<Ferneintrag>().swap(block);
  }
  bloecke_.clear();
  return aus;
}

std::expected<std::vector<Ferneintrag>, std::string> seitenweise_lesen(const Seitenleser& lesen,
                                                                       const Listengrenzen& grenzen,
                                                                       const std::string& erster) {
  // The pointers seen, as digests: a long pointer costs no more than a short one.
  std::unordered_set<std::string> gesehen;
  // The set holds SHA-256 digests as raw bytes. emplace reports false for a digest already
  // present, which is how a repeated pointer is found.
  const auto neu = [&](const std::string& zeiger) {
    const auto d = text::sha256(zeiger);
    return gesehen.emplace(reinterpret_cast<const char*>(d.data()), d.size()).second;
  };
  // An empty first pointer stands for "the first page without one" and is not recorded. A later
  // empty pointer is refused separately below.
  if (!erster.empty()) neu(erster);
  Listensammler sammler(grenzen);
  std::string zeiger = erster;
  // A missing folder on the first page means an empty listing. After the first page it means the
  // folder vanished in the middle of the listing.
  for (std::size_t seiten = 1;; ++seiten) {
    auto weiter = lesen(zeiger, sammler);
    if (!weiter) return std::unexpected(std::move(weiter.error()));
    if (!*weiter) {
      if (seiten > 1) return std::unexpected(std::string("the server lost the folder while listing it"));
      return std::vector<Ferneintrag>();
    }
    // Only pages that were actually read count towards the page bounds.
    if (auto r = sammler.seite_fertig(); !r) return std::unexpected(std::move(r.error()));
    if (!**weiter) return std::move(sammler).ergebnis();
    zeiger = std::move(***weiter);
    // Without this check, an empty pointer would ask for the first page again.
    if (zeiger.empty())
      return std::unexpected(std::string("the server said more entries follow but gave no page pointer"));
    if (!neu(zeiger)) return std::unexpected(std::string("the server repeated a page pointer of this listing"));
  }
}

std::expected<std::vector<Ferneintrag>, std::string> seitenweise(const Seitenholer& holen, const Listengrenzen& grenzen,
                                                                 const std::string& erster) {
  // Adapts a fetcher of whole pages to the streaming reader. Entries go into the collector one at
  // a time, so a bound can end the listing in the middle of a page.
  return seitenweise_lesen(
      [&](const std::string& zeiger,
          Listensammler& sammler) -> std::expected<std::optional<std::optional<std::string>>, std::string> {
        auto seite = holen(zeiger);
        if (!seite) return std::unexpected(std::move(seite.error()));
        if (!*seite) return std::nullopt;
        for (Ferneintrag& e : (*seite)->eintraege)
          if (auto r = sammler.dazu(std::move(e)); !r) return std::unexpected(std::move(r.error()));
        return std::optional<std::optional<std::string>>(std::move((*seite)->weiter));
      },
      grenzen, erster);
}

void Dienstbasis::listengrenze_setzen(std::uint64_t bytes) {
  // The stored bound only ever shrinks, because a larger later value leaves it unchanged. The HTTP
  // client is given the value passed in.
  listengrenze_ = std::min(listengrenze_, bytes);
  httpklient().koerper_max_setzen(bytes);
}

Listengrenzen Dienstbasis::listengrenzen(const Dienstgrenzen& g) const {
  // The listing's byte bound is the smaller of the service's own and this connection's.
  return Listengrenzen{.eintraege_max = g.eintraege_max,
                       .bytes_max = std::min(g.liste_bytes_max, listengrenze_),
                       .leere_seiten_max = g.leere_seiten_max,
                       .seiten_sockel = g.seiten_sockel};
}

std::expected<void, Meldung> Dienstbasis::verbindung_pruefen() {
  auto r = pruefen();
  // Errors from the check are masked and reported as an unreachable target, not as a file error.
  if (!r) return std::unexpected(ziel_nicht_erreichbar(geheimnisse_->schwaerzen(std::move(r.error()))));
  return {};
}

std::expected<std::optional<Fernmetadaten>, Meldung> Dienstbasis::metadaten(std::string_view pfad) {
  return dateiergebnis(metadaten_lesen(pfad));
}

namespace {

// The local file `datei` opened for an upload, with its size.
std::expected<std::pair<plattform::Datei, std::uint64_t>, Meldung> hochzuladen(const plattform::Pfad& datei) {
  // The size is read from the opened file, so the upload length is fixed at opening time.
  auto d = plattform::Datei::oeffnen(datei, plattform::Datei::Modus::lesen);
  if (!d) return std::unexpected(datei_fehler(d.error()));
  auto meta = d->metadaten();
  if (!meta) return std::unexpected(datei_fehler(meta.error()));
  return std::pair{std::move(*d), meta->groesse};
}

Anfragekoerper dateikoerper(const std::pair<plattform::Datei, std::uint64_t>& d) {
  // The body points at the Datei held in the pair, so the pair must outlive every try. hochladen
  // keeps it alive in d across both tries.
  return Anfragekoerper{.daten = {}, .datei = &d.first, .ab = 0, .laenge = d.second};
}

}  // namespace

std::expected<void, Meldung> Dienstbasis::hochladen(std::string_view pfad, const plattform::Pfad& datei) {
  auto d = hochzuladen(datei);
  if (!d) return std::unexpected(std::move(d.error()));
  // Each try starts the body again at offset 0, so nothing needs undoing before the second try.
  auto r = nochmals_nach_abbruch([&] { return ablegen(pfad, dateikoerper(*d), false); }, [] { return true; });
  if (auto e = dateiergebnis(std::move(r)); !e) return std::unexpected(std::move(e.error()));
  return {};
}

std::expected<bool, Meldung> Dienstbasis::hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) {
  // A service without conditional writes falls back to the general implementation of Fernspeicher.
  if (!bedingt_schreibbar()) return Fernspeicher::hochladen_wenn_neu(pfad, datei);
  auto d = hochzuladen(datei);
  if (!d) return std::unexpected(std::move(d.error()));
  // A first try that reached the server before the connection was cut may
  // have written the file: the second then finds it there and leaves it.
  return dateiergebnis(
      nochmals_nach_abbruch([&] { return ablegen(pfad, dateikoerper(*d), true); }, [] { return true; }));
}

std::expected<std::uint64_t, Meldung> Dienstbasis::herunterladen(std::string_view pfad, plattform::Datei& datei) {
  std::uint64_t geschrieben = 0;
  auto r = nochmals_nach_abbruch(
      [&]() -> std::expected<void, std::string> {
        // A new Dateiziel for each try means geschrieben reports only what the last try wrote.
        Dateiziel ziel(datei);
        auto l = laden(pfad, ziel);
        geschrieben = ziel.geschrieben();
        return l;
      },
      // What the first try wrote goes.
      [&] { return datei.leeren().has_value(); });
  if (!r) return std::unexpected(datei_fehler(geheimnisse_->schwaerzen(std::move(r.error()))));
  return geschrieben;
}

std::expected<void, Meldung> Dienstbasis::schreiben(std::string_view pfad, std::span<const std::byte> daten) {
  // A write from memory is made once, without the retry after a transport failure that uploads
  // get.
  if (auto r = dateiergebnis(ablegen(pfad, speicherkoerper(daten), false)); !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, Meldung> Dienstbasis::ordner_anlegen(std::string_view pfad) {
  return dateiergebnis(ordner_erstellen(pfad));
}

std::expected<std::vector<Ferneintrag>, Meldung> Dienstbasis::auflisten(std::string_view pfad) {
  auto eintraege = liste_lesen(pfad);
  // Only a successful listing is sorted; an error passes through unchanged.
  if (eintraege) eintraege_sortieren(*eintraege);
  return dateiergebnis(std::move(eintraege));
}

std::expected<void, Meldung> Dienstbasis::loeschen(std::string_view pfad, bool ist_ordner) {
  return dateiergebnis(entfernen(pfad, ist_ordner));
}

// Empty pieces are dropped: "/a//b/" gives "a" and "b", and "/" gives none.
std::vector<std::string> wurzelteile(std::string_view wurzel) {
  std::vector<std::string> teile;
  for (auto& t : pfadteile(wurzel))
    if (!t.empty()) teile.push_back(std::move(t));
  return teile;
}

// Empty pieces are kept: "a//b" gives "a", "", "b"; "/a" gives "", "a"; "" gives no pieces at all.
std::vector<std::string> pfadteile(std::string_view pfad) {
  std::vector<std::string> teile;
  if (pfad.empty()) return teile;
  std::size_t anfang = 0;
  while (true) {
    const auto ende = pfad.find('/', anfang);
    teile.emplace_back(pfad.substr(anfang, ende == std::string_view::npos ? pfad.npos : ende - anfang));
    if (ende == std::string_view::npos) break;
    anfang = ende + 1;
  }
  return teile;
}

}  // namespace dienste

namespace {

std::expected<Fernspeicher_ptr, std::string> bauen(std::string_view dienst, const Dienstkonfiguration& paare,
                                                   const Dienstgrenzen& grenzen) {
  if (dienst == "webdav") return dienste::webdav_bauen(paare, grenzen);
  if (dienst == "s3") return dienste::s3_bauen(paare, grenzen);
  // cloud_bauen gives none for names it does not know, and only then is the name reported as
  // unknown.
  if (auto cloud = dienste::cloud_bauen(dienst, paare, grenzen)) return std::move(*cloud);
  return std::unexpected("unknown storage service \"" + std::string(dienst) + "\"");
}

// What the connections of one backend share: how to build another, and
// the newest refresh token any of them was handed.
struct Bauplan {
  std::string dienst;
  Dienstkonfiguration paare;
  Dienstgrenzen grenzen;
  // The owner's callback for new refresh tokens. The callback stored in grenzen records the token
  // in this plan first and then calls this one.
  std::function<void(const std::string&)> melden;  // the owner's
  std::mutex sperre;
  // None until a connection has been handed a rotated refresh token.
  std::optional<std::string> neuestes_token;
};

// One connection of a service backend; more of them serve transfers side
// by side, each with an HTTP client of its own.
class Dienstverbindung final : public Fernspeicher_weiterleitung {
 public:
  Dienstverbindung(Fernspeicher_ptr innen, std::shared_ptr<Bauplan> plan)
      : Fernspeicher_weiterleitung(std::move(innen)), plan_(std::move(plan)) {}

  // Builds a client only: nothing is connected here (the first request
  // connects, under its own time limits), so there is nothing to abandon.
  Fernspeicher_ptr zweitverbindung(std::stop_token) override {
    // Google Drive keeps any number of folders of one name: two connections
    // that both find a folder missing would each make one and split the
    // backup between them. Drive runs on one connection.
    if (plan_->dienst == "gdrive") return nullptr;
    // Google Drive returns nullptr here, and so does a failed build, whose error text is dropped.
    Dienstkonfiguration paare;
    {
      std::lock_guard l(plan_->sperre);
      paare = plan_->paare;
      // A refresh token handed out since replaces the one the first
      // connection started with.
      if (plan_->neuestes_token) paare.emplace_back("refresh_token", *plan_->neuestes_token);
    }
    // The build uses the same grenzen, so the new connection shares the plan's token, WebDAV and
    // throttling state and its reporting callback.
    auto zweite = bauen(plan_->dienst, paare, plan_->grenzen);
    if (!zweite) return nullptr;
    return std::make_shared<Dienstverbindung>(std::move(*zweite), plan_);
  }

 private:
  std::shared_ptr<Bauplan> plan_;
};

}  // namespace

std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare) {
  // Uses default limits.
  return dienstspeicher_bauen(dienst, paare, Dienstgrenzen{});
}

std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst,
                                                              const Dienstkonfiguration& paare,
                                                              const Dienstgrenzen& grenzen) {
  netzwerk_laufzeit();
  auto plan = std::make_shared<Bauplan>();
  plan->dienst = std::string(dienst);
  plan->paare = paare;
  plan->melden = grenzen.neuer_refresh_token;
  plan->grenzen = grenzen;
  // The shared states are made here once, unless the caller supplied them, so every connection
  // built from this plan receives the same objects.
  if (!plan->grenzen.tokenstand) plan->grenzen.tokenstand = std::make_shared<dienste::Tokenstand>();
  if (!plan->grenzen.webdavstand) plan->grenzen.webdavstand = dienste::webdavstand_neu();
  if (!plan->grenzen.drosselstand) plan->grenzen.drosselstand = std::make_shared<dienste::Drosselstand>();
  // Every connection tells the plan of a new refresh token, then the owner.
  plan->grenzen.neuer_refresh_token = [schwach = std::weak_ptr<Bauplan>(plan)](const std::string& token) {
    auto p = schwach.lock();
    if (!p) return;
    {
      // The lock covers only the store; the owner is called after it is released.
      std::lock_guard l(p->sperre);
      p->neuestes_token = token;
    }
    if (p->melden) p->melden(token);
  };
  auto speicher = bauen(dienst, paare, plan->grenzen);
  // A failed build, such as a missing refresh token, is reported as an unreachable target.
  if (!speicher) return std::unexpected(ziel_nicht_erreichbar(std::move(speicher.error())));
  return std::make_shared<Dienstverbindung>(std::move(*speicher), std::move(plan));
}

}  // namespace korvane
