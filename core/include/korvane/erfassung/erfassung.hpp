#pragma once
// Profile validation and the source scan.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/modell/einstellungen.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/protokoll/eintrag.hpp"

namespace korvane {

using plattform::Dateizeit;
using plattform::Pfad;

// Paths of the scan are native byte strings: a million files must fit in
// memory, and a Pfad costs many times its text.
struct ErfassteDatei {
  std::string quelle;                   // absolute path of the file
  std::string ziel_relativ;             // its place below the target root
  std::uint64_t groesse = 0;
  std::optional<Dateizeit> geaendert;   // last write, 100-ns ticks since 1601
  std::optional<std::uint32_t> rechte;  // permission bits (mode & 07777)
};

struct ErfassteQuelle {
  Pfad quelle;
  Pfad ziel_relativ;
  bool ist_ordner = false;
  bool vollstaendig = true;  // every folder below it could be listed
};

enum class Problemart : std::uint8_t { quelle_fehlt, verknuepfung, kein_zugriff };

struct Erfassungsproblem {
  Problemart art;
  std::string pfad;  // lossy text
};

// How a run books a scan problem: a link is left out ("ausgelassen"), the
// others failed ("fehler"); the message has no arguments.
Dateiergebnis problem_ergebnis(Problemart art);
Meldung problem_meldung(Problemart art);

struct Zaehler {
  std::uint64_t ordner = 0;
  std::uint64_t dateien = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Zaehler&) const = default;
};

struct Erfassung {
  std::vector<ErfassteDatei> dateien;       // scan order
  std::vector<std::string> ordner;          // relative folders to create, post-order
  std::vector<std::uint32_t> ordnerrechte;  // the permission bits of each of `ordner`'s source folders
  std::vector<std::string> leere_ordner;    // relative, only with `leere_ordner`
  std::vector<ErfassteQuelle> quellen;
  std::vector<Erfassungsproblem> probleme;
  Zaehler zaehler;
};

struct GeprueftesProfil {
  std::vector<std::string> quellen;  // cleaned: normal forms, sorted, no duplicates or nesting
  std::string zielordner;            // normal form of the target folder
};

// The checks every profile must pass before a backup or a restore: schema,
// cleaned sources, something selected. Gives the cleaned sources.
std::expected<std::vector<std::string>, Meldung> quellen_pruefen(const Profil& profil);

// Whether `pfad` (normal form, absolute; it need not exist) is the folder
// `ordner` or lies inside it: by its text, or by the folders on its way as
// the file system resolves them (a link, a bind mount).
bool liegt_in_ordner(const std::string& pfad, const std::string& ordner);

// The checks before a backup of a folder target, in their fixed order.
std::expected<GeprueftesProfil, Meldung> profil_validieren(const Profil& profil,
                                                           const Einstellungen& einstellungen);
// The same for a target that is not a folder, without the target checks.
std::expected<std::vector<std::string>, Meldung> fernlauf_pruefen(const Profil& profil);

// Walks the cleaned sources once. Never fails: problems are recorded.
Erfassung quellen_erfassen(const std::vector<std::string>& quellen,
                           const std::vector<std::string>& filter, bool leere_ordner,
                           Ablage ablage);

// A file-name pattern with '*' and '?', compared in Unicode lower case.
bool muster_passt(std::string_view muster, std::string_view name);

}  // namespace korvane
