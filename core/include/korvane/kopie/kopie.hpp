#pragma once
// Writing one file into a folder through its part file, with verification,
// and the classification of copy errors.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvane/meldung.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/dateikopie.hpp"
#include "korvane/plattform/teildatei.hpp"

namespace korvane {

using plattform::Dateizeit;
using plattform::OsFehler;
using plattform::Pfad;

// The part-file names are the platform's (plattform/teildatei.hpp).
using plattform::TEILDATEI_ANHANG;
using plattform::teildatei_name;
using plattform::teildatei_pfad;

// An I/O error for the caller to classify, or a finished message
// ("datei.pruefung_fehlgeschlagen").
using Kopierfehler = std::variant<OsFehler, Meldung>;

// Which folder a path names (device and inode, followed through links). A
// target root that was removed and made anew, or that had a file system
// mounted over it or taken away from under it, no longer has the identity
// it had when the run started.
struct Ordnerkennung {
  std::uint64_t geraet = 0;
  std::uint64_t knoten = 0;
  bool operator==(const Ordnerkennung&) const = default;
};

// The identity of an existing folder; none when the path cannot be read or
// is no folder.
std::optional<Ordnerkennung> ordnerkennung(const Pfad& ordner);

// Copies `quelle` to `ziel` through "<ziel>.korvane-teil": content, last-write
// time and permission bits, then verification (size and SHA-256 of source
// and part file, when `pruefen`), then the move onto `ziel`.
// The last-write time is `geaendert` when given, else the source's own.
// Missing folders are created below `wurzel` only, never the root itself,
// and not at all when `wurzelkennung` is given and the root no longer has it.
// With `zielordner` (the folder of `ziel`, held open by the caller) the part
// file is created, moved and removed by name inside that folder.
// A failure leaves neither a part file nor a changed `ziel`; a failed
// verification ("datei.pruefung_fehlgeschlagen") keeps the previous `ziel`.
std::expected<void, Kopierfehler> datei_kopieren(const Pfad& quelle, std::optional<Dateizeit> geaendert,
                                                 const Pfad& ziel, bool pruefen, const Pfad& wurzel,
                                                 std::optional<Ordnerkennung> wurzelkennung = std::nullopt,
                                                 const plattform::Ordnerblick* zielordner = nullptr);

using Pruefsumme = std::array<std::uint8_t, 32>;
// SHA-256 of a file's whole content, read in 64 KiB blocks.
std::expected<Pruefsumme, OsFehler> pruefsumme_berechnen(const Pfad& pfad);

struct IoMeldung {
  bool fatal = false;
  Meldung meldung;
};

// Target full: fatal "fehler.ziel_voll"; target root gone, no folder any more
// or (with `wurzelkennung`) another folder now: fatal "fehler.ziel_verloren";
// otherwise a message for this file only ("datei.gesperrt",
// "datei.kein_zugriff", "datei.pfad_zu_lang", "datei.fehler_unbekannt").
IoMeldung io_fehler_melden(const OsFehler& fehler, const Pfad& zielwurzel,
                           std::optional<Ordnerkennung> wurzelkennung = std::nullopt);

}  // namespace korvane
