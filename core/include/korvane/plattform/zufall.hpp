#pragma once
// Random bytes from the operating system's random source.

#include <expected>
#include <span>

#include "korvane/plattform/fehler.hpp"

namespace korvane::plattform {

// Fills the whole buffer (getrandom; waits only until the pool is ready at boot).
std::expected<void, OsFehler> zufall_fuellen(std::span<unsigned char> puffer);

}  // namespace korvane::plattform
