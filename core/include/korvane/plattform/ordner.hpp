#pragma once
// An open folder, and everything below it reached from its descriptor
// without following a symbolic link at any level: a link placed inside a
// backup target can never lead a copy, a new folder or a deletion outside
// the target.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

class Ordner {
 public:
  // The folder at `pfad`; links on the way are followed (a root the user chose).
  static std::expected<Ordner, OsFehler> oeffnen(const Pfad& pfad);

  Ordner(Ordner&& andere) noexcept;
  Ordner& operator=(Ordner&& andere) noexcept;
  Ordner(const Ordner&) = delete;
  Ordner& operator=(const Ordner&) = delete;
  ~Ordner();

  int deskriptor() const { return fd_; }
  std::expected<Metadaten, OsFehler> metadaten() const;

  // The folder at `relativ` below this one (empty: this one again). A link
  // at any component is ELOOP, a file ENOTDIR.
  std::expected<Ordner, OsFehler> unterordner(const Pfad& relativ) const;
  // The folders of `relativ` below this one, made where missing; an
  // existing folder is fine. A link standing where one of them belongs is
  // removed as a link (never followed) and a folder made in its place;
  // anything else in the way is ENOTDIR. With `rechte` (a source folder's
  // permission bits) the last folder, when made here, gets them for group
  // and others, and full access for the owner; the folders above it are
  // made as the umask says.
  std::expected<void, OsFehler> ordner_anlegen(const Pfad& relativ,
                                               std::optional<std::uint32_t> rechte = std::nullopt) const;

  // The entries sorted by their raw name bytes, as `ordner_sortiert_auflisten`.
  std::expected<std::vector<Ordnereintrag>, OsFehler> sortiert_auflisten(bool nur_art = false) const;
  // Metadata of an entry (a link is not followed).
  std::expected<Metadaten, OsFehler> metadaten(const std::string& name) const;
  std::expected<void, OsFehler> datei_entfernen(const std::string& name) const;  // also a link
  std::expected<void, OsFehler> ordner_entfernen(const std::string& name) const;  // an empty folder

 private:
  explicit Ordner(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace korvane::plattform
