#pragma once
// Metadata of many files from few requests: a storage in front of another
// that answers `metadaten` of a path from one listing of its parent folder,
// taken when the first path of that folder is asked, and holds the listings
// of a few folders.
//
// Only for storages whose listing reports of each entry exactly what their
// own `metadaten` reports (`auflistung_wie_metadaten`). Writes through it
// (hochladen, schreiben, ordner_anlegen, loeschen) make what they may have
// changed unknown again: the next `metadaten` of such a path, and of every
// level above it, asks the storage. Whatever it cannot answer for certain
// from a listing (a failed or too large listing, a name listed twice, a name
// the storage might take for another one that differs only in case or
// Unicode form) it asks the storage as well, so its answers are those of the
// storage's single request at the time the listing was taken.
//
// Told which paths will be asked in which order (`vorausschau`), it takes
// the listings of the next few folders ahead, on connections of their own
// (`zweitverbindung`), while the caller works on the folder before: the
// requests are the same, only sooner. A write through it drops a listing
// on its way that it may have changed.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/speicher/verbindungspool.hpp"
#include "korvane/speicher/weiterleitung.hpp"

namespace korvane {

struct Puffergrenzen {
  std::size_t ordner_max = 8;             // folders held; the least recently used goes first
  std::size_t eintraege_max = 100'000;    // entries held over all folders; a larger folder is not held
  // What the listings held and those taken ahead take together (entries as
  // `eintragsbytes` counts them). A listing taken ahead may take its share,
  // bytes_max / (voraus_max + 1), on its way (each answer and its entries)
  // and is counted with that share until it is taken in; one beyond it
  // fails, and its folder is asked path by path. A folder that does not fit
  // beside the others is not held.
  std::uint64_t bytes_max = 64ULL << 20;
  std::size_t voraus_max = AUFLISTUNGEN_VORAUS_JE_LAUF;  // listings taken ahead at once (each on a connection of its own)
};

// What the buffer did, for tests and measurements.
struct Pufferzaehler {
  std::uint64_t auflistungen = 0;     // listings asked of the storage
  std::uint64_t aus_auflistung = 0;   // `metadaten` answered from a held listing
  std::uint64_t einzeln = 0;          // `metadaten` passed on to the storage

  bool operator==(const Pufferzaehler&) const = default;
};

class Auflistungspuffer final : public Fernspeicher_weiterleitung {
 public:
  explicit Auflistungspuffer(Fernspeicher_ptr innen, Puffergrenzen grenzen = {});
  // Waits for the listings on their way (their results are dropped).
  ~Auflistungspuffer() override;
  Auflistungspuffer(const Auflistungspuffer&) = delete;
  Auflistungspuffer& operator=(const Auflistungspuffer&) = delete;

  // The paths whose `metadaten` the caller is going to ask, in that order.
  // From then on, each folder's listing is taken ahead while the folders
  // before it are asked, when the storage offers second connections.
  void vorausschau(const std::vector<std::string>& pfade) override;

  // Drops every listing held and on its way (the plan stays): each folder is
  // listed again when it is next asked.
  void vergessen() override;

  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override;
  // Answers what the listings hold, and asks the storage for the rest
  // together.
  std::vector<Metadatenergebnis> metadaten_alle(std::span<const std::string> pfade) override;
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override;
  std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) override;
  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override;
  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override;
  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) override;

  // Transfers side by side go straight to the storage (`zweitverbindung`
  // is passed on): nothing of them passes through this buffer, and a run
  // never asks it again for a path it has uploaded.
  //
  // Its metadata already come from listings: a second buffer in front of it
  // would add nothing.
  bool auflistung_wie_metadaten() const override { return false; }

  const Pufferzaehler& zaehler() const { return zaehler_; }
  // Entries held now over all folders (at most `eintraege_max`).
  std::size_t eintraege_gehalten() const { return eintraege_gesamt_; }
  // What they take (`eintragsbytes`), with the listings on their way at their
  // share: at most `bytes_max`.
  std::uint64_t bytes_gehalten() const { return bytes_gesamt_ + unterwegs_.size() * voraus_anteil(); }

 private:
  struct Ordner {
    std::string pfad;
    bool einzeln = false;  // not listed (failed, too large): every path is asked of the storage
    // By name; none: the storage is asked (a name listed twice, or changed by a write).
    std::unordered_map<std::string, std::optional<Fernmetadaten>> eintraege;
    // The loose form (`loser_name`) of every listed name whose loose form is
    // not the name itself: the others are found in `eintraege`.
    std::unordered_set<std::string> lose;
    std::uint64_t bytes = 0;  // what its entries take, as `eintragsbytes` counts them
  };

  std::expected<std::optional<Fernmetadaten>, Meldung> einzeln(std::string_view pfad);
  // The answer a held (or newly taken) listing gives for `pfad`; none when
  // the storage has to be asked.
  std::optional<Metadatenergebnis> aus_auflistung(std::string_view pfad);
  using Liste = std::expected<std::vector<Ferneintrag>, Meldung>;

  Ordner* finden(std::string_view pfad);
  Ordner& laden(std::string_view pfad);
  Ordner& aufnehmen(std::string pfad, Liste liste);
  void ungewiss(std::string_view pfad);
  // Drops the least recently used folders until that many more fit, but
  // keeps the `behalten` used last.
  void begrenzen(std::size_t ordner_dazu, std::size_t eintraege_dazu, std::uint64_t bytes_dazu,
                 std::size_t behalten = 0);
  // What a listing taken ahead may take on its way.
  std::uint64_t voraus_anteil() const { return grenzen_.bytes_max / (grenzen_.voraus_max + 1); }
  // Starts the listings of the folders after the one at `stelle` of the plan.
  void vorausladen(std::size_t stelle);
  // Forgets the listings on their way that `weg` names; those not started
  // yet are never asked.
  template <class P>
  void unterwegs_vergessen(P weg);

  Puffergrenzen grenzen_;
  std::list<Ordner> ordner_;  // the most recently used first
  std::size_t eintraege_gesamt_ = 0;
  std::uint64_t bytes_gesamt_ = 0;
  Pufferzaehler zaehler_;

  // The folders in the order they will be asked (no folder twice in a row).
  std::vector<std::string> plan_;
  std::size_t stelle_ = 0;  // where in the plan the last folder was asked
  struct Unterwegs {
    std::size_t stelle;  // its place in the plan
    Verbindungspool::Auftrag<Liste> liste;
  };
  std::unordered_map<std::string, Unterwegs> unterwegs_;  // listings taken ahead, by folder
  // The workers that take them, each on a connection of its own; set up
  // with the first listing taken ahead.
  std::optional<Verbindungspool> pool_;
};

// `speicher` behind an Auflistungspuffer when it says its listing reports
// what its single request reports; else `speicher` itself.
Fernspeicher_ptr auflistung_vorschalten(Fernspeicher_ptr speicher, Puffergrenzen grenzen = {});

// A name's loose form: Unicode case folded and compatibility normalised
// (NFKC_Casefold). Two names of one loose form may be one item on a storage
// that ignores case or Unicode normalisation.
std::string loser_name(std::string_view name);

}  // namespace korvane
