#pragma once
// A part file: created by this run alone, and put in place only while its
// name still leads to the file this run wrote.

#include <cstdint>
#include <expected>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

class Teildatei {
 public:
  // Removes whatever stands under the name (a file left by an interrupted
  // run, a link: unlinked, never followed), then creates the file new and
  // exclusively (O_CREAT|O_EXCL|O_NOFOLLOW), for writing.
  static std::expected<Teildatei, OsFehler> anlegen(const Pfad& pfad, std::uint32_t rechte = 0600);

  Teildatei(Teildatei&& andere) noexcept;
  Teildatei& operator=(Teildatei&& andere) noexcept;
  Teildatei(const Teildatei&) = delete;
  Teildatei& operator=(const Teildatei&) = delete;
  // Removes the part file unless it was put in place, and only while its
  // name still leads to this file.
  ~Teildatei();

  int deskriptor() const { return datei_.handle(); }
  const Pfad& pfad() const { return pfad_; }
  // The open file, for writing, times, permission bits and closing.
  Datei& datei() { return datei_; }

  // Renames the part file onto `ziel` after checking (device and inode) that
  // its name still leads to the file created here; otherwise an error, and
  // `ziel` stays as it was. The file may be closed before.
  std::expected<void, OsFehler> einsetzen(const Pfad& ziel);

 private:
  Teildatei(Pfad pfad, Datei datei, std::uint64_t geraet, std::uint64_t knoten)
      : pfad_(std::move(pfad)), datei_(std::move(datei)), geraet_(geraet), knoten_(knoten) {}
  bool noch_unsere() const;
  void aufraeumen();

  Pfad pfad_;
  Datei datei_;
  std::uint64_t geraet_ = 0;
  std::uint64_t knoten_ = 0;
  bool aktiv_ = false;  // created here, neither put in place nor removed yet
};

}  // namespace korvane::plattform
