#pragma once
// Pieces the packing and the restore share inside the archive area.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/meldung.hpp"
#include "korvane/plattform/dateien.hpp"

struct archive;

namespace korvane::archiv_intern {

// The `details` text of a ZIP library error.
std::string fehlertext(archive* a);

// A ZIP library error that stems from the operating system (a write to a
// full disk, a read error), as that error; none for the library's own errors
// (damaged data, unsupported feature, wrong use).
std::optional<plattform::OsFehler> als_os_fehler(archive* a);

// A name stored without the UTF-8 flag as text: kept when it is valid UTF-8,
// else decoded as code page 437 (the ZIP format's original character set).
std::string cp437_oder_utf8(std::string_view bytes);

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

// The name of an entry as the bytes of a file name: a UTF-8 name, or a name
// without the UTF-8 flag that is valid UTF-8 or comes from a Unix host,
// unchanged; other names without the flag (MS-DOS, Windows) decoded as code
// page 437.
std::string name_als_bytes(const Roheintrag& e);

}  // namespace korvane::archiv_intern
