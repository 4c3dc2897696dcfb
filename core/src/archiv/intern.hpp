#pragma once
// Pieces the packing and the restore share inside the archive area.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/archiv/zipverzeichnis.hpp"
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

// The central directory's reader (korvane/archiv/zipverzeichnis.hpp).
using zip::name_als_bytes;
using zip::Roheintrag;
using zip::verzeichnis_lesen;

}  // namespace korvane::archiv_intern
