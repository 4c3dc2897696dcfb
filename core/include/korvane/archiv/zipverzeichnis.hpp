#pragma once
// The central directory and the local headers of a ZIP file, read just far
// enough to see each entry's name exactly as stored: the ZIP library cuts a
// name at its first NUL, and such a name must be refused, not shortened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/plattform/dateien.hpp"

namespace korvane::zip {

// What the central directory says of an entry, with its name as the local
// header holds it.
struct Roheintrag {
  std::string name;            // the exact bytes, NULs included
  std::uint16_t flags = 0;     // general-purpose bits (bit 11: UTF-8 name)
  std::uint8_t system = 0;     // the host that made it (0 MS-DOS, 3 Unix, ...)
  std::uint16_t dos_zeit = 0;  // MS-DOS time and date fields
  std::uint16_t dos_datum = 0;
};

// Every entry in the order of the local headers in the file, which is the
// order in which the ZIP library hands out the entries. None when the
// central directory cannot be read this way (the library may still read
// the archive).
std::optional<std::vector<Roheintrag>> verzeichnis_lesen(const plattform::Datei& datei);
// The same for a whole ZIP file in memory.
std::optional<std::vector<Roheintrag>> verzeichnis_lesen(std::string_view zip);

// The name of an entry as the bytes of a file name: a UTF-8 name, or a name
// without the UTF-8 flag that is valid UTF-8 or comes from a Unix host,
// unchanged; other names without the flag (MS-DOS, Windows) decoded as code
// page 437. Cut at the first NUL.
std::string name_als_bytes(const Roheintrag& e);

}  // namespace korvane::zip
