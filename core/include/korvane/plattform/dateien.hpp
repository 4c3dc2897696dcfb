#pragma once
// All file-system access of the system goes through these few operations.
// Paths are native (bytes on Linux); nothing here turns them into text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

using Pfad = std::filesystem::path;

// The longest file name, in bytes, that Linux file systems take (ext4, XFS,
// Btrfs, tmpfs: NAME_MAX).
inline constexpr std::size_t NAMENSLAENGE_MAX = 255;
// The longest path, in bytes with its closing NUL, that a system call takes
// (PATH_MAX): a path of this length or more cannot be used as a whole.
inline constexpr std::size_t PFADLAENGE_MAX = 4096;

// Last-write times travel as 100-ns ticks since 1601-01-01 UTC.
using Dateizeit = std::uint64_t;
inline constexpr Dateizeit TICKS_1601_BIS_1970 = 116444736000000000ULL;
inline constexpr Dateizeit TICKS_PRO_SEKUNDE = 10000000ULL;

enum class Eintragsart : std::uint8_t {
  datei,
  ordner,
  verknuepfung,  // a symbolic link
  sonstiges,     // FIFO, socket, device: treated like a link, never opened
};

struct Metadaten {
  Eintragsart art = Eintragsart::sonstiges;
  std::uint64_t groesse = 0;
  Dateizeit geaendert = 0;
  std::uint32_t rechte = 0;  // mode & 07777
  std::uint64_t geraet = 0;  // device and inode: together they tell whether a
  std::uint64_t knoten = 0;  // path still names the same item (e.g. not a mount swapped in)
  std::uint32_t benutzer = 0;  // owner
  std::uint32_t gruppe = 0;
};

// Metadata of a path; with `folgen` a link is followed, else the link itself.
std::expected<Metadaten, OsFehler> metadaten(const Pfad& pfad, bool folgen);
bool ist_ordner(const Pfad& pfad);  // followed through links

struct Ordnereintrag {
  std::string name;  // raw bytes of the entry's name
  Metadaten meta;    // the entry's own metadata (links not followed)
};

// The entries of one folder without "." and ".."; an entry whose metadata
// cannot be read is dropped. With `nur_art` only `meta.art` is filled
// (cheaper: no stat for entries whose kind the listing already tells).
std::expected<std::vector<Ordnereintrag>, OsFehler> ordner_auflisten(const Pfad& ordner,
                                                                      bool nur_art = false);
// The same, sorted by the raw name bytes (compared unsigned): the order in
// which every walk of a tree visits a folder's entries.
std::expected<std::vector<Ordnereintrag>, OsFehler> ordner_sortiert_auflisten(const Pfad& ordner,
                                                                               bool nur_art = false);

std::expected<void, OsFehler> ordner_anlegen(const Pfad& pfad);  // one folder; EEXIST is an error
// The folder with all missing parents; an existing folder is fine. With
// `rechte` (a source folder's permission bits) the folder itself, when made
// here, gets them for group and others and full access for the owner; its
// parents are made as the umask says.
std::expected<void, OsFehler> ordner_anlegen_alle(const Pfad& pfad,
                                                  std::optional<std::uint32_t> rechte = std::nullopt);
// The bytes an unprivileged writer may still put on the file system that
// holds `pfad`.
std::expected<std::uint64_t, OsFehler> freier_platz(const Pfad& pfad);
// The folders of `relativ` below `wurzel`, never `wurzel` itself or anything
// above it: a vanished root stays vanished (ENOENT).
std::expected<void, OsFehler> ordner_anlegen_unter(const Pfad& wurzel, const Pfad& relativ);

// The system's folder for temporary files: TMPDIR when set and not empty,
// else "/tmp".
Pfad system_tempordner();
// A new folder inside `basis` named `praefix` and six random letters or
// digits, made with mode 0700 at once (nobody else can enter it at any
// moment); its path.
std::expected<Pfad, OsFehler> temp_ordner_anlegen(const Pfad& basis, std::string_view praefix);
// The folders of such names inside `basis` that this user owns (links are
// passed over) and that hold a regular file `marke` of exactly `inhalt`.
std::vector<Pfad> markierte_tempordner(const Pfad& basis, std::string_view praefix, std::string_view marke,
                                       std::string_view inhalt);

std::expected<void, OsFehler> datei_entfernen(const Pfad& pfad);   // unlink (also a link)
std::expected<void, OsFehler> ordner_entfernen(const Pfad& pfad);  // rmdir
std::expected<void, OsFehler> umbenennen(const Pfad& von, const Pfad& nach);

// The whole content of a regular file. Anything else (a folder, a FIFO, a
// device) is refused without blocking.
std::expected<std::string, OsFehler> datei_lesen(const Pfad& pfad);

// The canonical form of an existing path (links resolved); none when it
// cannot be resolved.
std::optional<Pfad> kanonisch(const Pfad& pfad);

long prozess_id();

// An open file. Never follows a link on opening for writing.
class Datei {
 public:
  enum class Modus : std::uint8_t {
    lesen,             // read only, links followed; refuses anything but a regular file
    lesen_ohne_link,   // read only; a link is refused (O_NOFOLLOW)
    neu,               // write; created or truncated (O_CREAT|O_TRUNC|O_NOFOLLOW)
    exklusiv,          // write; must not exist (O_CREAT|O_EXCL|O_NOFOLLOW)
  };

  static std::expected<Datei, OsFehler> oeffnen(const Pfad& pfad, Modus modus,
                                                std::uint32_t rechte = 0666);

  Datei() = default;
  Datei(Datei&& andere) noexcept;
  Datei& operator=(Datei&& andere) noexcept;
  Datei(const Datei&) = delete;
  Datei& operator=(const Datei&) = delete;
  ~Datei();

  bool offen() const { return fd_ >= 0; }
  int handle() const { return fd_; }

  // Reads up to the buffer's size; 0 at the end.
  std::expected<std::size_t, OsFehler> lesen(std::span<char> puffer);
  std::expected<void, OsFehler> schreiben(std::string_view daten);
  std::expected<void, OsFehler> synchronisieren();
  // Empties the file; the next write starts at its beginning.
  std::expected<void, OsFehler> leeren();
  std::expected<void, OsFehler> zeit_setzen(Dateizeit geaendert);
  std::expected<void, OsFehler> rechte_setzen(std::uint32_t rechte);
  // Owner and group; fails where the process may not give them.
  std::expected<void, OsFehler> besitzer_setzen(std::uint32_t benutzer, std::uint32_t gruppe);
  std::expected<Metadaten, OsFehler> metadaten() const;
  std::expected<void, OsFehler> schliessen();

 private:
  friend class Dateisperre;
  friend class Teildatei;
  explicit Datei(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// An exclusive, non-waiting lock on a file and on the folder holding it
// (flock), held while the value lives.
class Dateisperre {
 public:
  // Locks the folder, then opens the file (creating, never truncating) and
  // locks it, until the locked file is the one at the path. A lock held
  // elsewhere gives an error with ist_sperrkonflikt().
  static std::expected<Dateisperre, OsFehler> nehmen(const Pfad& pfad);
  Dateisperre(Dateisperre&&) noexcept = default;
  Dateisperre& operator=(Dateisperre&&) noexcept = default;
  void freigeben() {
    datei_ = Datei();
    ordner_ = Datei();
  }

 private:
  Dateisperre(Datei d, Datei ordner) : datei_(std::move(d)), ordner_(std::move(ordner)) {}
  Datei datei_;
  Datei ordner_;  // the folder's descriptor, not a regular file
};

}  // namespace korvane::plattform
