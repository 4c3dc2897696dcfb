#pragma once
// What the services of the storage-service backend share besides the HTTP
// layer: configuration lookup, turning answers into error texts, the pager
// of listings, and the base that makes their work the storage interface.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "dienste/http.hpp"
#include "korvane/dienste/dienstspeicher.hpp"

namespace korvane::dienste {

// The last value of `schluessel`, when present.
std::optional<std::string> konfig_wert(const Dienstkonfiguration& paare, std::string_view schluessel);

// The error text of an answer that is no success: "HTTP 403 Forbidden:
// SignatureDoesNotMatch: ..." from its status and the service's own code and
// message in its body (the XML of S3 and WebDAV, the JSON of the cloud
// services and of OAuth).
std::string antwort_fehlertext(const Antwort& antwort);

// The answer when it came with a success status (2xx, or exactly `status`
// when one is named); else the transport's or the answer's error text.
std::expected<Antwort, std::string> erfolgreich(std::expected<Antwort, std::string> antwort, long status = 0);

// The same for a request whose answer holds nothing the caller needs.
std::expected<void, std::string> erledigt(std::expected<Antwort, std::string> antwort, long status = 0);

// One page of a listing.
struct Seite {
  std::vector<Ferneintrag> eintraege;
  std::optional<std::string> weiter;  // the next page's pointer; none: this is the last page
};

// What one listing may bring (see Dienstgrenzen).
struct Listengrenzen {
  std::size_t eintraege_max = MAX_EINTRAEGE_JE_ORDNER;
  std::uint64_t bytes_max = LISTE_BYTES_MAX;  // the entries' `eintragsbytes` together
  std::size_t leere_seiten_max = 100;         // pages without entries in a row
  std::size_t seiten_sockel = 1000;           // pages allowed beyond one for every two entries
};

// Gathers the entries of one listing as they are read, and ends it with an
// error as soon as it goes beyond a bound of `Listengrenzen`: more entries,
// or entries that take more memory (`eintragsbytes`, which covers the
// entries as gathered here and as handed on), than they allow; too many
// pages without entries in a row; more pages than `seiten_sockel` plus one
// for every two entries. Entries are gathered in blocks of a fixed size, so
// the listing never holds the spare room of a growing array.
class Listensammler {
 public:
  explicit Listensammler(const Listengrenzen& grenzen) : g_(grenzen) {}
  std::expected<void, std::string> dazu(Ferneintrag eintrag);
  // After each page of a paged listing.
  std::expected<void, std::string> seite_fertig();
  // Every entry, in the order they came.
  std::vector<Ferneintrag> ergebnis() &&;

 private:
  static constexpr std::size_t BLOCK = 4096;
  const Listengrenzen g_;  // a copy: four numbers, and no reference to outlive
  std::vector<std::vector<Ferneintrag>> bloecke_;
  std::size_t anzahl_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t seiten_ = 0;
  std::size_t leer_in_folge_ = 0;
  std::size_t bei_seitenbeginn_ = 0;
};

// Reads the page that `zeiger` points to into `sammler`: none when the
// folder does not exist, else the next page's pointer (none: this was the
// last page).
using Seitenleser = std::function<std::expected<std::optional<std::optional<std::string>>, std::string>(
    const std::string& zeiger, Listensammler& sammler)>;

// Reads a listing page by page, starting with the page `erster` points to
// (the empty pointer where the service asks for the first page without one).
// A page pointer that repeats any earlier one of this listing, a page that
// says more follows without saying where (an empty pointer), and every bound
// of the `Listensammler` end the listing with an error: a server can neither
// make it run forever nor fill the memory.
std::expected<std::vector<Ferneintrag>, std::string> seitenweise_lesen(const Seitenleser& lesen,
                                                                       const Listengrenzen& grenzen,
                                                                       const std::string& erster = {});

// Fetches the page that `zeiger` points to whole; none: the folder does not exist.
using Seitenholer = std::function<std::expected<std::optional<Seite>, std::string>(const std::string& zeiger)>;

// The same for a service whose pages come whole.
std::expected<std::vector<Ferneintrag>, std::string> seitenweise(const Seitenholer& holen, const Listengrenzen& grenzen,
                                                                 const std::string& erster = {});

// The error text of a listing beyond `eintraege_max` entries.
std::string zu_viele_eintraege(std::size_t eintraege_max);

// A successful answer of one status (`status`) read as it arrives, by a
// reader of dienstformate.hpp, never held whole. Its bytes are bounded as an
// answer held in memory is, and the request keeps its time limit.
template <class Leser>
class Leseziel final : public Koerperziel {
 public:
  Leseziel(Leser& leser, long status, std::uint64_t bytes_max) : leser_(leser), status_(status), max_(bytes_max) {}
  std::expected<void, std::string> schreiben(std::string_view stueck) override {
    gelesen_ += stueck.size();
    if (gelesen_ > max_)
      return std::unexpected(fmt::format(
          "the server's answer is larger than {} bytes, more than one answer may hold here", max_));
    return leser_.lesen(stueck);
  }
  std::expected<void, std::string> abschliessen() override { return leser_.abschliessen(); }
  bool nimmt(long status) const override { return status == status_; }
  bool befristet() const override { return true; }

 private:
  Leser& leser_;
  long status_;
  std::uint64_t max_;
  std::uint64_t gelesen_ = 0;
};

// What a successful answer held in memory may take where no listing is held
// whole: a connection check or the answer to a PUT, MKCOL, DELETE or MOVE
// brings a few kilobytes, and four connections must not hold 64 MiB each
// for a server that sends more. Listings read as they arrive and downloads
// going to a file keep their own bounds.
inline constexpr std::uint64_t ANTWORT_OHNE_LISTE_MAX = 1ULL << 20;

// The limits of the HTTP layer for a service's limits. `seiten_im_speicher`:
// the service's listing pages come as answers held whole (the cloud
// services), so they take the answer bound of a listing page.
inline Httpgrenzen httpgrenzen(const Dienstgrenzen& g, bool seiten_im_speicher) {
  const Drosselregel drossel{.wiederholungen = std::max(0, g.drossel_wiederholungen),
                              .erste_pause = std::chrono::milliseconds(std::max(0L, g.drossel_erste_pause_ms)),
                              .wartezeit_max = std::chrono::seconds(std::max(0L, g.drossel_wartezeit_max_sekunden)),
                              .wartezeit_gesamt = std::chrono::seconds(std::max(0L, g.drossel_wartezeit_gesamt_sekunden))};
  return Httpgrenzen{.verbindungszeit_sekunden = 30,
                     .langsam_sekunden = g.langsam_sekunden,
                     .langsam_bytes = g.langsam_bytes,
                     .gesamt_sekunden = g.gesamt_sekunden,
                     .gesamt_bytes_je_sekunde = g.gesamt_bytes_je_sekunde,
                     .koerper_max = seiten_im_speicher ? g.antwort_max
                                                       : std::min(g.antwort_max, ANTWORT_OHNE_LISTE_MAX),
                     .drossel = drossel,
                     .drosselstand = g.drosselstand};
}

// The storage interface over a service whose operations give error texts.
// This is the one place where a text becomes the interface's message
// ("fehler.ziel_nicht_erreichbar" from the check, "datei.fehler_unbekannt"
// from every other operation) with every credential the backend's clients
// have sent masked, where local files are opened and downloads counted, and
// where a listing is sorted.
class Dienstbasis : public Dienstspeicher {
 public:
  std::expected<void, Meldung> verbindung_pruefen() final;
  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) final;
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) final;
  std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) final;
  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) final;
  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) final;
  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) final;
  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) final;
  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) final;
  // Bounds the answers of this connection's client and its listings.
  void listengrenze_setzen(std::uint64_t bytes) final;

 protected:
  // The service's side of the eight operations, in the same order.
  virtual std::expected<void, std::string> pruefen() = 0;
  virtual std::expected<std::optional<Fernmetadaten>, std::string> metadaten_lesen(std::string_view pfad) = 0;
  // The whole content of the file at `pfad`: a local file's or bytes in
  // memory; true when written. With `nur_neu`, only while no item is at
  // `pfad`, as the server decides when it writes: false when one was there
  // (and nothing was written). `nur_neu` is asked only of a service whose
  // bedingt_schreibbar() is true; another one may pass it over.
  virtual std::expected<bool, std::string> ablegen(std::string_view pfad, const Anfragekoerper& koerper,
                                                   bool nur_neu) = 0;
  virtual std::expected<void, std::string> laden(std::string_view pfad, Dateiziel& ziel) = 0;
  virtual std::expected<void, std::string> ordner_erstellen(std::string_view pfad) = 0;
  // Unsorted.
  virtual std::expected<std::vector<Ferneintrag>, std::string> liste_lesen(std::string_view pfad) = 0;
  virtual std::expected<void, std::string> entfernen(std::string_view pfad, bool ist_ordner) = 0;

  // The HTTP client of this connection.
  virtual Httpklient& httpklient() = 0;
  // What one listing may bring here: the service's limits, within the
  // connection's own bound (`listengrenze_setzen`).
  Listengrenzen listengrenzen(const Dienstgrenzen& g) const;
  // The same for the bytes of one answer.
  std::uint64_t antwortgrenze(const Dienstgrenzen& g) const { return std::min(g.antwort_max, listengrenze_); }

  // Handed to the backend's clients, which note every credential they send.
  std::shared_ptr<Geheimnisse> geheimnisse_ = std::make_shared<Geheimnisse>();

 private:
  std::uint64_t listengrenze_ = UINT64_MAX;

  // Runs a file transfer, and once more on a new connection when it failed
  // on the transport (the connection cut or silent, see
  // Httpklient::transportfehler): such a failure says nothing of the file,
  // and the connection check after it would pass on a new connection, so
  // the file would be booked as failed. A failure the server answered
  // stands. `neu_beginnen` readies the second try (false: it is not made).
  template <class F, class N>
  auto nochmals_nach_abbruch(F&& uebertragen, N&& neu_beginnen) {
    const std::uint64_t vorher = httpklient().transportfehler();
    auto r = uebertragen();
    if (r || httpklient().transportfehler() == vorher || !neu_beginnen()) return r;
    httpklient().neu_verbinden();
    return uebertragen();
  }

  template <class T>
  std::expected<T, Meldung> dateiergebnis(std::expected<T, std::string> r) const {
    if (!r) return std::unexpected(datei_fehler(geheimnisse_->schwaerzen(std::move(r.error()))));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
};

// The pieces of a root ("/", "/a/b", "a/b/"), empty pieces dropped.
std::vector<std::string> wurzelteile(std::string_view wurzel);

// The pieces of a remote path (split at "/").
std::vector<std::string> pfadteile(std::string_view pfad);

// A fresh state for the connections of one WebDAV backend to share.
std::shared_ptr<Webdavstand> webdavstand_neu();

// The address of a WebDAV endpoint as the user wrote it, with its path
// percent-encoded where it holds bytes an address may not hold as they are
// (a space, an umlaut); escapes already there stay. An error for a host part
// no address can hold.
std::expected<std::string, std::string> adresse_kodieren(std::string_view adresse);

std::expected<Fernspeicher_ptr, std::string> webdav_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);
std::expected<Fernspeicher_ptr, std::string> s3_bauen(const Dienstkonfiguration& paare, const Dienstgrenzen& g);

}  // namespace korvane::dienste
