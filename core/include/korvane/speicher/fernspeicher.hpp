#pragma once
// The one interface through which every target that is not a folder is
// reached: eight operations on paths relative to the storage's base.
//
// Remote paths are UTF-8 text, pieces joined by "/", without a leading or
// trailing "/"; the empty text is the base itself. Each backend maps them to
// its server's own form. Local file paths are native.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/teildatei.hpp"

namespace korvane {

// The most entries one listing of a remote folder may hold: a server that
// names more ends that listing with an error instead of filling the memory.
inline constexpr std::size_t MAX_EINTRAEGE_JE_ORDNER = 2'000'000;

struct Fernmetadaten {
  std::uint64_t groesse = 0;                       // 0 when the storage reports none
  std::optional<plattform::Dateizeit> geaendert;   // absent when the storage reports none
  bool ist_ordner = false;

  bool operator==(const Fernmetadaten&) const = default;
};

// One entry of a folder listing; `name` is the last path piece, never empty,
// never ".", "..", never holding "/" or NUL; valid UTF-8 unless the storage
// carries names as bytes (`namen_als_bytes`).
struct Ferneintrag {
  std::string name;
  std::uint64_t groesse = 0;
  std::optional<plattform::Dateizeit> geaendert;
  bool ist_ordner = false;

  bool operator==(const Ferneintrag&) const = default;
};

// What one entry of a listing counts for where listings are bounded in
// bytes: its name and a fixed share for the rest of it. The share covers
// what an entry really takes in memory besides its name's bytes, wherever
// listings are held: the entry itself in an array and once more while the
// array is put together, or a node of a table by name, and the heap's own
// overhead of the name's block.
inline constexpr std::uint64_t EINTRAG_GRUNDBYTES = 160;
inline std::uint64_t eintragsbytes(const Ferneintrag& e) { return EINTRAG_GRUNDBYTES + e.name.size(); }

using Metadatenergebnis = std::expected<std::optional<Fernmetadaten>, Meldung>;

// Every operation returns its result or a Meldung; nothing else crosses this
// interface. Operations of one object are called one at a time.
class Fernspeicher {
 public:
  virtual ~Fernspeicher() = default;

  // One small request that succeeds only when the storage answers and takes
  // the credentials; failure: "fehler.ziel_nicht_erreichbar" {details}.
  virtual std::expected<void, Meldung> verbindung_pruefen() = 0;
  // None when no item exists at `pfad`.
  virtual std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) = 0;
  // `metadaten` of several paths at once: one result per path, in their
  // order, each as `metadaten` of that path alone would report it. Unless
  // the backend answers them together, they are asked one after the other;
  // after a failure the rest may fail with it unasked, so a caller that
  // needs a path after a failed one asks it again.
  virtual std::vector<Metadatenergebnis> metadaten_alle(std::span<const std::string> pfade);
  // The item at `pfad` afterwards holds exactly the local file's bytes;
  // missing folders above it are created as the storage needs them.
  virtual std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) = 0;
  // Like hochladen, but only while no item exists at `pfad`, as the server
  // decides at the moment of writing: false when one was there (and nothing
  // was written). A storage that cannot write on that condition
  // (`bedingt_schreibbar` false) uploads as hochladen does and returns true.
  virtual std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei);
  // Writes every byte of the remote file into `ziel` (open for writing,
  // empty); returns how many bytes were written.
  virtual std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& ziel) = 0;
  // Like hochladen, from bytes in memory.
  virtual std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) = 0;
  // The folder exists afterwards, with every missing level above it.
  virtual std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) = 0;
  // The entries directly inside the folder, sorted by name bytes; a missing
  // folder lists empty.
  virtual std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) = 0;
  // Deletes one file, or one (empty) folder.
  virtual std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) = 0;

  // Whether the storage keeps a name as the bytes it is given (SFTP), or
  // takes only UTF-8 text (every HTTP service).
  virtual bool namen_als_bytes() const { return false; }
  // Whether two names that differ only in case are one item there.
  virtual bool gross_klein_gleich() const { return false; }
  // A path of this storage as the storage itself names it, for logs and
  // messages (SFTP: with the leading '/' of an absolute target path).
  virtual std::string anzeigepfad(std::string_view pfad) const { return std::string(pfad); }
  // Whether `hochladen_wenn_neu` leaves an item that is there untouched.
  virtual bool bedingt_schreibbar() const { return false; }
  // The path of an item that the storage holds although the listing of its
  // folder leaves it out, once any connection to it has met one: its
  // listings hide such names, so a restore, which goes by listings, misses
  // them. None while no such item was met.
  virtual std::optional<std::string> ungelistet() const { return std::nullopt; }
  // A second, independent connection to the same storage with the same
  // settings and credentials, for transfers side by side; none when the
  // backend offers none or it cannot be made. May be called from any thread,
  // also while an operation of this backend runs. A stop requested on
  // `abbruch` abandons a connect that is still waiting (its socket is
  // closed, so the call returns promptly with none).
  virtual std::shared_ptr<Fernspeicher> zweitverbindung(std::stop_token abbruch) {
    (void)abbruch;
    return nullptr;
  }
  // Whether a folder's listing reports of each entry exactly what
  // `metadaten` of its path reports (size, time, kind), so that one listing
  // may answer for the single requests of a whole folder.
  virtual bool auflistung_wie_metadaten() const { return false; }
  // The paths whose `metadaten` the caller is going to ask, in that order:
  // a storage that can use it to ask ahead (a buffer of listings) does;
  // the others ignore it.
  virtual void vorausschau(const std::vector<std::string>& pfade) { (void)pfade; }
  // Forgets whatever it holds of the storage's state (listings and metadata
  // taken before, also those on their way): from now on every answer is the
  // storage's own at the time it is asked. Called where the target may have
  // changed behind the run's back (while a question waits for its answer).
  virtual void vergessen() {}
  // From now on a listing on this connection holds at most `bytes` in
  // memory (each answer of the server, and its entries as `eintragsbytes`
  // counts them); a larger one fails. For connections that only list (the
  // listings taken ahead); a backend without such a bound ignores it.
  virtual void listengrenze_setzen(std::uint64_t bytes) { (void)bytes; }
};

using Fernspeicher_ptr = std::shared_ptr<Fernspeicher>;

// Downloads the remote file at `pfad` into the local file `datei` through a
// part file of this run beside it, put in place only when complete: a failed
// download leaves neither a part file nor a changed `datei`. `groesse` is
// the size the storage listed: a download that ends before it (a server
// that lies, a file cut on the server meanwhile) fails; one that brings more
// (the file grew meanwhile) is taken whole. Returns the number of bytes
// written.
std::expected<std::uint64_t, Meldung> herunterladen_nach(Fernspeicher& speicher, std::string_view pfad,
                                                         const plattform::Pfad& datei,
                                                         std::optional<std::uint64_t> groesse = std::nullopt);

// A complete download still in its part file beside the local file. It is
// put in place only by `einsetzen`; dropped before, its part file goes and
// the local file stays as it was.
struct Heruntergeladen {
  plattform::Teildatei teil;
  std::uint64_t bytes = 0;
  // Onto the local file; the part file goes on failure.
  std::expected<void, Meldung> einsetzen(const plattform::Pfad& datei);
};

// The download of `herunterladen_nach`, with its part file left for the
// caller to put in place.
std::expected<Heruntergeladen, Meldung> herunterladen_in_teil(Fernspeicher& speicher, std::string_view pfad,
                                                              const plattform::Pfad& datei,
                                                              std::optional<std::uint64_t> groesse = std::nullopt);

// Whether a name from a remote listing may become one local name: not empty,
// not "." or "..", without "/" and NUL. ('\' is an ordinary character.)
bool fernname_zulaessig(std::string_view name);

// Sorts a listing by name bytes (unsigned, stable).
void eintraege_sortieren(std::vector<Ferneintrag>& eintraege);

}  // namespace korvane
