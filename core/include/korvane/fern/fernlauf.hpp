#pragma once
// The runs on a remote target: backup, deletion in the target, restore, and
// the text log copy. The backup and restore runs hand a target that is not
// a folder over to these.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/fern/fabrik.hpp"
#include "korvane/speicher/verbindungspool.hpp"
#include "korvane/lauf/lauf.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

// The target's path in remote form: trimmed, '\' read as '/', pieces
// trimmed, empty and "." pieces dropped, joined by "/". ".." stays.
std::string fernbasis(std::string_view pfad);

// The remote path of a relative local path below `basis`: the non-empty
// pieces of `basis`, then each component of `relativ`, joined by "/". The
// components keep their bytes for a storage that keeps names as bytes
// (`als_bytes`), else each is taken as (lossy) text.
std::string fernpfad(std::string_view basis, const Pfad& relativ, bool als_bytes = false);

// A temporary working folder, removed with everything in it when dropped.
class Tempordner {
 public:
  explicit Tempordner(Pfad pfad) : pfad_(std::move(pfad)) {}
  Tempordner(Tempordner&& anderer) noexcept : pfad_(std::move(anderer.pfad_)) { anderer.pfad_.clear(); }
  Tempordner& operator=(Tempordner&&) = delete;
  Tempordner(const Tempordner&) = delete;
  Tempordner& operator=(const Tempordner&) = delete;
  ~Tempordner();
  const Pfad& pfad() const { return pfad_; }

 private:
  Pfad pfad_;
};

// "korvane-" and 6 random letters or digits, inside the settings'
// `temp_verzeichnis` (trimmed, when not blank) or the system's temporary
// folder; only its owner may enter it. It is marked with the data folder,
// and the folders there that a killed run of that data folder left are
// removed first (the run lock shows that no run of it lives besides the
// caller's). Failure: "fehler.temp_ungueltig" {pfad}.
std::expected<Tempordner, Meldung> temp_ordner_anlegen(const Einstellungen& einstellungen, const Datenordner& daten,
                                                       const Laufsperre& sperre);

// "fehler.ziel_nicht_erreichbar" with `details` = the remote path, ": " and
// the details of the given message.
Meldung fehler_mit_pfad(std::string_view fernpfad, const Meldung& meldung);

// The remote incremental rule: the remote item is a file of the scanned
// size, both times are known, and the local file is not newer in whole
// seconds since 1970 (one way: a newer remote copy counts as unchanged).
bool fern_unveraendert(const ErfassteDatei& datei, const Fernmetadaten& fern);

// How a remote run spreads its transfers: up to `uebertragungen` side by
// side, each on a connection of its own, where the backend offers them; and
// how many files' metadata a backup asks in one request (1: one by one);
// and how many bytes the downloads of a restore that are done but not yet
// in their turn may hold in part files (at most a quarter of the free space
// where the restore writes, and never less than one file).
struct Fernlaufgrenzen {
  std::size_t uebertragungen = UEBERTRAGUNGEN_JE_LAUF;
  std::size_t metadaten_voraus = 256;
  std::uint64_t wartende_bytes = 256ULL << 20;
};

// The backup stage of a profile whose target is not a folder.
Laufausgang fern_sichern(const Profil& profil, const Laufoptionen& optionen, Laufkontext& kontext,
                         const Speicherfabrik& fabrik = speicher_erstellen, Fernlaufgrenzen grenzen = {});

// Deletes in the remote target what the completely scanned source folders
// no longer hold; every file deletion is booked with its remote path. On a
// storage that keeps names as text, a remote item is kept whenever a local
// name shows in its form (lossy text, or in any case where the storage
// does not tell case apart). An
// item below a remote folder is left alone, and booked as an error, where
// the local path it stands for would reach the system's path limit.
void fern_loeschen_im_ziel(const std::vector<ErfassteQuelle>& quellen, Fernspeicher& speicher,
                           std::string_view basis, Laufkontext& kontext);
void fern_ordner_abgleichen(const Pfad& lokal, std::string_view fern, Fernspeicher& speicher,
                            Laufkontext& kontext);
// Empties and removes the remote folder `fern`, which stands for the local
// path `lokal` (that no longer exists).
void fern_ordner_loeschen(std::string_view fern, const Pfad& lokal, Fernspeicher& speicher, Laufkontext& kontext);

// The restore stage of a profile whose target is not a folder: the finished
// mirror restore (or its fatal message), or for a ZIP profile the temporary
// folder holding the downloaded archive under its file name, for the caller
// to unpack and then drop.
using Fernwiederherstellung = std::variant<Laufausgang, Tempordner>;
Fernwiederherstellung fern_wiederherstellen(const Profil& profil, const Laufoptionen& optionen,
                                            const std::optional<Pfad>& nach, Ueberschreiben& modus,
                                            Laufkontext& kontext, const Speicherfabrik& fabrik = speicher_erstellen,
                                            Fernlaufgrenzen grenzen = {});

// One remote file to restore.
struct Fernposten {
  std::string fern;
  Pfad ziel;
  std::uint64_t groesse = 0;
};

// What the walk of a remote folder collects: the files to restore, the
// local folders to create (each before what lies in it), and what could not
// be taken, as its local path and why.
struct Fernbaum {
  std::vector<Fernposten> posten;
  std::vector<Pfad> ordner;
  std::vector<std::pair<Pfad, Meldung>> fehler;
};

// Collects a remote folder: `lokal` into `ordner`, then everything below
// it. Part files and names that cannot be one local name are left out; a
// folder below whose listing fails goes into `fehler` with the listing's
// message, and so does an item whose local path would reach the system's
// path limit (nothing below it is read). The failed listing of `fern`
// itself is the result.
std::expected<void, Meldung> fern_baum_lesen(Fernspeicher& speicher, std::string_view fern, const Pfad& lokal,
                                             Fernbaum& baum);

// Writes `text` as "KOR_VANE.LOG" into the remote base: over `verbindung`
// (the run's own connection) when given, and over a new backend from
// `fabrik` when there is none or the write on it fails. Every failure is
// ignored.
void protokoll_hochladen(const Profil& profil, const Laufoptionen& optionen, std::span<const std::byte> text,
                         const Speicherfabrik& fabrik = speicher_erstellen, Fernspeicher* verbindung = nullptr);

// After a run on a remote target that did not fail, with
// `protokoll_mitkopieren` set: the run's log as text, uploaded with
// protokoll_hochladen. Does nothing for a folder target.
void fern_protokollkopie(const Profil& profil, const Laufoptionen& optionen, const Laufergebnis& ergebnis,
                         const Speicherfabrik& fabrik = speicher_erstellen, Fernspeicher* verbindung = nullptr);

}  // namespace korvane
