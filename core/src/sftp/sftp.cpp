// Placeholder until the SFTP backend is built.
#include "korvane/sftp/sftp.hpp"

namespace korvane {

std::expected<std::shared_ptr<SftpSpeicher>, Meldung> sftp_verbinden(const Ziel&, const std::optional<std::string>&) {
  return std::unexpected(ziel_nicht_erreichbar("SFTP not built"));
}

}  // namespace korvane
