#pragma once
// Reading an open file at a given position, without moving its file offset.

#include <cstdint>
#include <expected>
#include <span>

#include "korvane/plattform/dateien.hpp"

namespace korvane::plattform {

// Reads up to the buffer's size starting at `position`; fewer bytes only at
// the end of the file, 0 at or past it.
std::expected<std::size_t, OsFehler> lesen_ab(const Datei& datei, std::uint64_t position,
                                              std::span<char> puffer);

}  // namespace korvane::plattform
