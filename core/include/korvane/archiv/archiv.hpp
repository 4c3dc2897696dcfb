#pragma once
// The ZIP archive of a profile: packing and restoring.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane/erfassung/erfassung.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/lauf.hpp"

namespace korvane {

// The archive's file name: the trimmed `archivname`, else the profile's name,
// made a file name.
std::string archiv_dateiname_von(const Profil& profil);

// An entry name: the components of a relative path, lossy text, joined by '/'.
std::string eintragsname(const Pfad& relativ);
// The same as stored in the archive: the raw bytes of the components joined
// by '/', and whether they are valid UTF-8 (else the name is stored without
// the UTF-8 flag and restored byte for byte).
std::pair<std::string, bool> eintragsname_roh(const Pfad& relativ);

// The components under which an entry may be written below a folder; none
// when its name is unsafe: empty, beginning with '/' or '\', with a drive
// prefix ("C:"), holding a NUL, or with an empty, "." or ".." component (the
// one trailing '/' of a folder entry aside).
std::optional<std::vector<std::string>> eintrag_bestandteile(std::string_view name);

// Packs the scan into "<zielordner>/<archive name>" through its part file:
// Deflate, WinZip AES-256 when the profile has a password and the options
// carry it. The previous archive is replaced only by a complete new one, and
// kept when not one of the scanned files could be packed.
// With `wurzelkennung` (the target folder's identity when the run began) an
// archive is never moved into a folder that has taken the target's place
// (an unmounted target): that ends with "fehler.ziel_verloren".
Laufausgang archiv_packen(const Profil& profil, const Laufoptionen& optionen, const Erfassung& erfassung,
                          const Pfad& zielordner, Ueberschreiben& modus, Laufkontext& kontext,
                          std::optional<Ordnerkennung> wurzelkennung = std::nullopt);

// Restores the archive found in `ordner` into the sources' places, or below
// `nach` when given. A missing or wrong password ends the restore before
// anything is written; unsafe entry names are booked and never written;
// entries never create links or set more than the rwx bits.
Laufausgang aus_archiv_wiederherstellen(const Profil& profil, const Laufoptionen& optionen,
                                        const std::vector<std::string>& quellen, const Pfad& ordner,
                                        const std::optional<Pfad>& nach, Ueberschreiben& modus,
                                        Laufkontext& kontext);

}  // namespace korvane
