#pragma once
// The connection fields of a remote target, as every reader of them takes
// them: the backend factory, the target checks and the SFTP connect.

#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane {

// A connection field as text: a string, or a non-negative integer as its
// digits; trimmed; none when missing, blank or of another type.
std::optional<std::string> verbindungsfeld(const Zusatzfelder& verbindung, std::string_view schluessel);

// "fehler.verbindung_unvollstaendig" {feld}: a required connection field is
// missing or unusable.
Meldung verbindung_unvollstaendig(std::string_view feld);

}  // namespace korvane
