#include "korvane/plattform/teildatei.hpp"

#include <cerrno>
#include <utility>

namespace korvane::plattform {

std::expected<Teildatei, OsFehler> Teildatei::anlegen(const Pfad& pfad, std::uint32_t rechte) {
  if (auto weg = datei_entfernen(pfad); !weg && weg.error().art() != Fehlerart::nicht_gefunden)
    return std::unexpected(weg.error());
  auto datei = Datei::oeffnen(pfad, Datei::Modus::exklusiv, rechte);
  if (!datei) return std::unexpected(datei.error());
  auto meta = datei->metadaten();
  if (!meta) {
    (void)datei->schliessen();
    (void)datei_entfernen(pfad);
    return std::unexpected(meta.error());
  }
  Teildatei t(pfad, std::move(*datei), meta->geraet, meta->knoten);
  t.aktiv_ = true;
  return t;
}

Teildatei::Teildatei(Teildatei&& andere) noexcept
    : pfad_(std::move(andere.pfad_)),
      datei_(std::move(andere.datei_)),
      geraet_(andere.geraet_),
      knoten_(andere.knoten_),
      aktiv_(std::exchange(andere.aktiv_, false)) {}

Teildatei& Teildatei::operator=(Teildatei&& andere) noexcept {
  if (this != &andere) {
    aufraeumen();
    pfad_ = std::move(andere.pfad_);
    datei_ = std::move(andere.datei_);
    geraet_ = andere.geraet_;
    knoten_ = andere.knoten_;
    aktiv_ = std::exchange(andere.aktiv_, false);
  }
  return *this;
}

Teildatei::~Teildatei() { aufraeumen(); }

bool Teildatei::noch_unsere() const {
  auto meta = metadaten(pfad_, false);
  return meta && meta->art == Eintragsart::datei && meta->geraet == geraet_ && meta->knoten == knoten_;
}

void Teildatei::aufraeumen() {
  if (datei_.offen()) (void)datei_.schliessen();
  if (aktiv_ && noch_unsere()) (void)datei_entfernen(pfad_);
  aktiv_ = false;
}

std::expected<void, OsFehler> Teildatei::einsetzen(const Pfad& ziel) {
  if (!aktiv_) return std::unexpected(OsFehler::eigener(Fehlerart::unbekannt, "the part file is gone"));
  if (!noch_unsere())
    return std::unexpected(
        OsFehler::eigener(Fehlerart::unbekannt, "the part file was replaced by another program"));
  auto r = umbenennen(pfad_, ziel);
  if (r) aktiv_ = false;
  return r;
}

}  // namespace korvane::plattform
