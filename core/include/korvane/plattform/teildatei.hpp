#pragma once
// A part file that belongs to the one run that created it: created
// exclusively, and put in place only while its name still leads to the very
// file this run wrote. Two runs writing into one target (from two data
// folders, so no run lock keeps them apart) can then never rename each
// other's half-written files: the run that finds its part file taken books
// the file as failed, and the previous copy stays.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

inline constexpr std::string_view TEILDATEI_ANHANG = ".korvane-teil";

// The name of the part file for a file named `name`: the name followed by
// ".korvane-teil". A name too long for that (a file name has at most 255
// bytes) is cut at a character boundary and told apart from others by a
// checksum of the whole name; the part file still ends in ".korvane-teil".
std::string teildatei_name(std::string_view name);

// The part file beside `ziel`, named by teildatei_name.
Pfad teildatei_pfad(const Pfad& ziel);

// Removes a part file beside `ziel` that a run ended by force (kill -9,
// power loss) left behind; the caller knows that no part file of its own
// stands there now. Nothing when there is none.
void alte_teildatei_entfernen(const Pfad& ziel);

class Teildatei {
 public:
  // Removes whatever stands at `pfad` (a file left by an interrupted run, a
  // link: never followed), then creates the file anew
  // (O_CREAT|O_EXCL|O_NOFOLLOW|O_WRONLY|O_CLOEXEC) with `rechte`.
  static std::expected<Teildatei, OsFehler> anlegen(const Pfad& pfad, std::uint32_t rechte = 0600);
  // The same with the part file named inside the open folder `ordner_fd`,
  // which must stay open as long as this value lives. With `lesbar` the
  // file is opened for reading too (O_RDWR), to read it back.
  static std::expected<Teildatei, OsFehler> anlegen_in(int ordner_fd, const std::string& name,
                                                       std::uint32_t rechte = 0600, bool lesbar = false);

  Teildatei(Teildatei&& andere) noexcept;
  Teildatei& operator=(Teildatei&& andere) noexcept;
  Teildatei(const Teildatei&) = delete;
  Teildatei& operator=(const Teildatei&) = delete;
  // Removes the part file when it is still ours and was not put in place.
  ~Teildatei();

  int deskriptor() const { return datei_.handle(); }
  const Pfad& pfad() const { return pfad_; }
  // The open file, for writing, syncing, times and permission bits.
  Datei& datei() { return datei_; }

  std::expected<void, OsFehler> schreiben(std::string_view daten);
  // Closes the descriptor (a failed close can be the first report of a
  // write that did not reach the device); the file stays for `einsetzen`.
  std::expected<void, OsFehler> schliessen();

  // Checks that the part name still leads to the file created here (device
  // and inode), then renames it onto `ziel`. Otherwise an error: the file
  // at `ziel` is left as it was.
  std::expected<void, OsFehler> einsetzen(const Pfad& ziel);
  // The same onto a name inside the folder the part file was created in.
  std::expected<void, OsFehler> einsetzen_in(const std::string& zielname);

  // Removes the part file now, when it is still ours.
  void verwerfen();

 private:
  Teildatei() = default;
  static std::expected<Teildatei, OsFehler> erzeugen(int ordner_fd, Pfad name, std::uint32_t rechte, int zugriff);
  bool noch_unsere() const;
  std::expected<void, OsFehler> umbenennen_nach(int ziel_fd, const char* ziel);
  void freigeben();

  int ordner_fd_ = -1;  // AT_FDCWD or the caller's folder; never ours to close
  Pfad pfad_;
  Datei datei_;
  std::uint64_t geraet_ = 0;
  std::uint64_t knoten_ = 0;
  bool aktiv_ = false;  // created here and not yet put in place or removed
};

}  // namespace korvane::plattform
