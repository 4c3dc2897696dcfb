#pragma once
// The system side of a backup's copy loop, in as few calls per file as it
// can be done safely: copying one file into its part file, and looking at a
// target folder's entries by name without walking the whole path for each.

#include <cstdint>
#include <optional>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"
#include "korvane/plattform/ordner.hpp"
#include "korvane/plattform/teildatei.hpp"

namespace korvane::plattform {

class Ordnerblick;

// One file copied into a part file: open the source, create the part file,
// transfer content, last-write time and permission bits, put it in place.
// A part file not put in place is removed when the copy is dropped.
class Dateikopie {
 public:
  // Only a regular file: a link is refused (never followed), a FIFO or a
  // device is refused without blocking. One open and one fstat; the
  // metadata read then serves for everything else.
  static std::expected<Dateikopie, OsFehler> quelle_oeffnen(const Pfad& quelle);

  Dateikopie(Dateikopie&& andere) noexcept;
  Dateikopie& operator=(Dateikopie&&) = delete;
  Dateikopie(const Dateikopie&) = delete;
  ~Dateikopie();

  const Metadaten& quelle() const { return quelle_; }

  // Creates the part file new, for the permission bits `rechte` (& 0777):
  // with them at once when the umask keeps them, else owner-only until
  // `uebertragen` sets them. Whatever stands under that name (a file left
  // by an interrupted run, a link, a FIFO, a hard link to some other file)
  // is unlinked and replaced, never opened: nothing but the new file is
  // ever written.
  // With `lesbar` the part file can be read back (see `lesen`).
  std::expected<void, OsFehler> teil_anlegen(const Pfad& teil, std::uint32_t rechte, bool lesbar = false);
  // The same with the part file named inside an open folder.
  std::expected<void, OsFehler> teil_anlegen(const Ordnerblick& ordner, const std::string& name,
                                             std::uint32_t rechte, bool lesbar = false);

  // The content (in the kernel where it can), then the last-write time and
  // the permission bits. When `geaendert` is the source's own time, the
  // source's time is set as the system keeps it, nanoseconds included. The
  // source is copied up to the size it had when it was opened. Closes both
  // files unless `offen_lassen` (for reading them back; then `schliessen`
  // follows).
  std::expected<void, OsFehler> uebertragen(Dateizeit geaendert, bool offen_lassen = false);

  // Reading back both files through the handles of the copy: their sizes
  // as they are now, and their bytes from an offset.
  struct Groessen {
    std::uint64_t quelle = 0;
    std::uint64_t teil = 0;
  };
  std::expected<Groessen, OsFehler> groessen() const;
  std::expected<std::size_t, OsFehler> quelle_lesen(std::span<char> puffer, std::uint64_t ab) const;
  std::expected<std::size_t, OsFehler> teil_lesen(std::span<char> puffer, std::uint64_t ab) const;

  // Closes both files; a failure closing the part file is reported.
  std::expected<void, OsFehler> schliessen();

  // Moves the part file onto `ziel` (or onto a name in the folder it was
  // created in) while it is still the file written here (see Teildatei).
  std::expected<void, OsFehler> einsetzen(const Pfad& ziel);
  std::expected<void, OsFehler> einsetzen_in(const std::string& name);
  // Removes the part file now (when it is still ours).
  void verwerfen();

 private:
  Dateikopie() = default;
  std::expected<void, OsFehler> teil_anlegen_bei(int ordner_fd, const Pfad& teil, std::uint32_t rechte, bool lesbar);
  int teil_fd() const { return teil_ ? teil_->deskriptor() : -1; }
  int quelle_fd_ = -1;
  std::optional<Teildatei> teil_;
  Metadaten quelle_;
  // The nanoseconds of the source's last-write time below its 100-ns tick:
  // a copy given the source's own time gets it to the nanosecond.
  std::uint32_t quelle_nanos_ = 0;
  std::uint32_t rechte_ = 0;
  bool rechte_gesetzt_ = false;  // the part file was created with them
};

// Asks the system to start reading a source file's first `bytes` into its
// cache now, so that a copy later finds them there: on a cold disk several
// small files are then read at once rather than one after the other. Only a
// hint; a file that cannot be opened is simply left alone. Never follows a
// link and never waits on a FIFO.
void vorauslesen(const std::string& quelle, std::uint64_t bytes);

// An open folder whose entry names were read once (one listing, no stat).
// Its const operations may be called from several threads at once.
class Ordnerblick {
 public:
  static std::expected<Ordnerblick, OsFehler> oeffnen(const Pfad& ordner);
  // The folder `relativ` below `wurzel`, reached without following a link
  // (see Ordner::unterordner).
  static std::expected<Ordnerblick, OsFehler> oeffnen(const Ordner& wurzel, const Pfad& relativ);

  Ordnerblick(Ordnerblick&& andere) noexcept;
  Ordnerblick& operator=(Ordnerblick&& andere) noexcept;
  Ordnerblick(const Ordnerblick&) = delete;
  ~Ordnerblick();

  // Whether the listing held this name (raw bytes).
  bool enthaelt(std::string_view name) const;
  // The entry's own metadata now (a link is not followed), looked up in the
  // open folder.
  std::expected<Metadaten, OsFehler> metadaten(std::string_view name) const;
  // Renaming and removing inside the folder (links are not followed).
  std::expected<void, OsFehler> umbenennen(const std::string& von, const std::string& nach) const;
  std::expected<void, OsFehler> entfernen(const std::string& name) const;
  // The permission bits (& 07777) of a file in the folder; a link there is
  // never followed (an error).
  std::expected<void, OsFehler> rechte_setzen(const std::string& name, std::uint32_t rechte) const;

 private:
  friend class Dateikopie;
  Ordnerblick() = default;
  static std::expected<Ordnerblick, OsFehler> mit_deskriptor(int fd);
  int fd_ = -1;
  std::vector<std::string> namen_;  // sorted
};

}  // namespace korvane::plattform
