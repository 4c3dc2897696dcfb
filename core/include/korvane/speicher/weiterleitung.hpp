#pragma once
// A storage in front of another that passes every operation on: the base of
// the storages that change only some of them (a filter of their messages, a
// buffer of metadata, a connection that knows how to make its like). Each
// failure comes back through `fehler_weitergeben`.

#include <utility>

#include "korvane/speicher/fernspeicher.hpp"

namespace korvane {

class Fernspeicher_weiterleitung : public Fernspeicher {
 public:
  explicit Fernspeicher_weiterleitung(Fernspeicher_ptr innen) : innen_(std::move(innen)) {}

  std::expected<void, Meldung> verbindung_pruefen() override { return weiter(innen_->verbindung_pruefen()); }
  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    return weiter(innen_->metadaten(pfad));
  }
  std::vector<Metadatenergebnis> metadaten_alle(std::span<const std::string> pfade) override {
    std::vector<Metadatenergebnis> ergebnisse = innen_->metadaten_alle(pfade);
    for (Metadatenergebnis& e : ergebnisse) e = weiter(std::move(e));
    return ergebnisse;
  }
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    return weiter(innen_->hochladen(pfad, datei));
  }
  std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) override {
    return weiter(innen_->hochladen_wenn_neu(pfad, datei));
  }
  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& ziel) override {
    return weiter(innen_->herunterladen(pfad, ziel));
  }
  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override {
    return weiter(innen_->schreiben(pfad, daten));
  }
  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override {
    return weiter(innen_->ordner_anlegen(pfad));
  }
  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    return weiter(innen_->auflisten(pfad));
  }
  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner) override {
    return weiter(innen_->loeschen(pfad, ist_ordner));
  }

  bool namen_als_bytes() const override { return innen_->namen_als_bytes(); }
  bool gross_klein_gleich() const override { return innen_->gross_klein_gleich(); }
  std::string anzeigepfad(std::string_view pfad) const override { return innen_->anzeigepfad(pfad); }
  bool bedingt_schreibbar() const override { return innen_->bedingt_schreibbar(); }
  std::optional<std::string> ungelistet() const override { return innen_->ungelistet(); }
  Fernspeicher_ptr zweitverbindung(std::stop_token abbruch) override { return innen_->zweitverbindung(abbruch); }
  bool auflistung_wie_metadaten() const override { return innen_->auflistung_wie_metadaten(); }
  void vorausschau(const std::vector<std::string>& pfade) override { innen_->vorausschau(pfade); }
  void vergessen() override { innen_->vergessen(); }
  void listengrenze_setzen(std::uint64_t bytes) override { innen_->listengrenze_setzen(bytes); }

 protected:
  // What a failure of the inner storage becomes on its way out; unchanged
  // unless a derived storage says otherwise.
  virtual Meldung fehler_weitergeben(Meldung fehler) const { return fehler; }

  template <class T>
  std::expected<T, Meldung> weiter(std::expected<T, Meldung> r) const {
    if (r) return r;
    return std::unexpected(fehler_weitergeben(std::move(r.error())));
  }

  Fernspeicher_ptr innen_;
};

}  // namespace korvane
