#pragma once
// Target kinds and the connection fields of remote targets.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane {

// A connection field as text: a string, or a non-negative integer as its
// digits; trimmed; none when missing, blank or of another type.
std::optional<std::string> verbindungsfeld(const Zusatzfelder& verbindung, std::string_view schluessel);

// The target's kind and required fields, without contacting anything.
std::expected<void, Meldung> zielangaben_pruefen(const Ziel& ziel);

}  // namespace korvane
