#pragma once
// The SFTP backend: one SSH connection, the server pinned by its key
// fingerprint, and the storage operations over SFTP version 3.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"
#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

class SftpSpeicher : public Fernspeicher {
 public:
  // The server fingerprint ("SHA256:...") seen during the connect.
  virtual const std::string& beobachteter_fingerabdruck() const = 0;
};

// Connects to the target's server, checks its key and logs in; blocks until
// the connect has ended. `geheimnis` is the password, or the key file's
// passphrase when a key file is set.
std::expected<std::shared_ptr<SftpSpeicher>, Meldung> sftp_verbinden(const Ziel& ziel,
                                                                     const std::optional<std::string>& geheimnis);

}  // namespace korvane
