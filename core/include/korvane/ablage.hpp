#pragma once
// Where each source goes inside the target: under its own folder name or
// under its whole path. Shared by the path rules and the profile model.

#include <cstdint>

namespace korvane {

enum class Ablage : std::uint8_t { ordnername, voller_pfad };

}  // namespace korvane
