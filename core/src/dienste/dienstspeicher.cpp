// Placeholder until the storage-service backend is built.
#include "korvane/dienste/dienstspeicher.hpp"

namespace korvane {

std::expected<Fernspeicher_ptr, Meldung> dienstspeicher_bauen(std::string_view dienst, const Dienstkonfiguration&) {
  return std::unexpected(ziel_nicht_erreichbar("service not built: " + std::string(dienst)));
}

}  // namespace korvane
