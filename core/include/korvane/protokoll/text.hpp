#pragma once
// A run log as plain text for people, and the summary lines of a run.

#include <span>
#include <string>
#include <vector>

#include "korvane/protokoll/eintrag.hpp"
#include "korvane/sprache.hpp"

namespace korvane {

// Header, two lines per file, result and summary; every line ends with LF.
// With `nur_fehler` only failed files are shown. Never fails.
std::string protokoll_als_text(std::span<const Eintrag> eintraege, const Sprache& sprache,
                               bool nur_fehler);

// The summary lines of a run without line ends: the copied line always, the
// others only when their counter is not 0.
std::vector<std::string> summenzeilen(const Summen& summen, const Sprache& sprache,
                                      bool wiederherstellung);

}  // namespace korvane
