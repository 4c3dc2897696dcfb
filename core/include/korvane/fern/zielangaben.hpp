#pragma once
// Target kinds and the connection fields of remote targets.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/modell/verbindungsfeld.hpp"
#include "korvane/sftp/sftp.hpp"

namespace korvane {

// The target's kind and required fields, without contacting anything.
std::expected<void, Meldung> zielangaben_pruefen(const Ziel& ziel);

// Reads the connection fields of an SFTP target ("port", "adresse",
// "benutzer", "schluesseldatei", "fingerabdruck") and the secret.
std::expected<SftpZugang, Meldung> sftp_zugang_lesen(const Ziel& ziel, const std::optional<std::string>& geheimnis);

}  // namespace korvane
