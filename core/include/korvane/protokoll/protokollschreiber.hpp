#pragma once
// The log file of one run: created with a time-stamped name in the data
// folder's "protokolle" folder, one line per entry; and reading it back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "korvane/modell/datenordner.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/fehler.hpp"
#include "korvane/protokoll/eintrag.hpp"

namespace korvane {

class Protokollschreiber {
 public:
  // Creates "<stamp>_<id>.jsonl" (stamp "%Y%m%d-%H%M%S" in local time; id
  // "ohne-id" when empty), or "<stamp>-<n>_<id>.jsonl" with n = 2, 3, ...
  // when the name is taken. The file is always new: an existing item of the
  // name (a file, a folder, a link) is never opened. Never fails: without a
  // file `offen()` is false and `schreiben` does nothing.
  static Protokollschreiber anlegen(const Datenordner& daten, std::string_view profil_id);
  // The same at a given instant (seconds since 1970 UTC) for the stamp.
  static Protokollschreiber anlegen(const Datenordner& daten, std::string_view profil_id,
                                    std::int64_t unix_sekunden);

  Protokollschreiber(Protokollschreiber&&) noexcept = default;
  Protokollschreiber& operator=(Protokollschreiber&&) noexcept = default;

  // Appends the entry's line with its line feed in one write; the entry is in
  // the file when this returns. A failed write is dropped.
  void schreiben(const Eintrag& eintrag);

  // The chosen path; set also when creating the file failed.
  const Pfad& pfad() const { return pfad_; }
  bool offen() const { return datei_.offen(); }

 private:
  Protokollschreiber(plattform::Datei datei, Pfad pfad)
      : datei_(std::move(datei)), pfad_(std::move(pfad)) {}
  plattform::Datei datei_;
  Pfad pfad_;
};

// The entries of a log file in file order; the only error is that of opening
// it. Anything but a regular file is refused without blocking.
std::expected<std::vector<Eintrag>, plattform::OsFehler> protokoll_lesen(const Pfad& pfad);

// Fills the buffer and returns the bytes read, 0 at the end, or an error.
using Lesequelle = std::function<std::expected<std::size_t, plattform::OsFehler>(std::span<char>)>;

// Receives each readable entry of a log in file order.
using Eintragsziel = std::function<void(Eintrag&&)>;

// Reads lines (LF, optionally CR LF; a last line without line feed counts)
// and keeps the readable entries. A read error or a line that is not UTF-8
// ends reading with what was read so far. Never fails.
std::vector<Eintrag> eintraege_lesen(const Lesequelle& quelle);
std::vector<Eintrag> eintraege_lesen(plattform::Datei& datei);
// The same, one entry at a time, without holding the whole log.
void eintraege_durchgehen(const Lesequelle& quelle, const Eintragsziel& ziel);
std::expected<void, plattform::OsFehler> protokoll_durchgehen(const Pfad& pfad, const Eintragsziel& ziel);

}  // namespace korvane
