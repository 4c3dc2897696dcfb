#pragma once
// The data folder, its fixed entries, the run lock and safe saving.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/plattform/dateien.hpp"

namespace korvane {

using plattform::Pfad;

// The held run lock; released when dropped (or when the process ends).
class Laufsperre {
 public:
  explicit Laufsperre(plattform::Dateisperre sperre) : sperre_(std::move(sperre)) {}
  Laufsperre(Laufsperre&&) noexcept = default;
  Laufsperre& operator=(Laufsperre&&) noexcept = default;
  void freigeben() { sperre_.freigeben(); }

 private:
  plattform::Dateisperre sperre_;
};

class Datenordner {
 public:
  // The first of: `daten` (--daten, taken unchanged; empty = the working
  // directory), a non-empty KORVANE_DATEN, a non-empty APPDATA joined with
  // "KOR_VANE", a non-empty XDG_CONFIG_HOME joined with "KOR_VANE", HOME
  // joined with ".config/KOR_VANE", else "KOR_VANE" in the working directory.
  static Datenordner finden(const std::optional<std::string>& daten);

  explicit Datenordner(Pfad pfad) : pfad_(std::move(pfad)) {}
  const Pfad& pfad() const { return pfad_; }

  Pfad einstellungsdatei() const;  // "settings.json"
  Pfad profilordner() const;       // "profile"
  Pfad protokollordner() const;    // "protokolle"
  Pfad sprachordner() const;       // "sprachen"

  // Creates the data folder when missing and locks "lauf.sperre".
  // Held elsewhere: "fehler.lauf_aktiv"; any other failure "fehler.unbekannt".
  std::expected<Laufsperre, Meldung> lauf_sperren() const;

 private:
  Pfad pfad_;
};

// Writes "<ziel>.neu", flushes it to the device and renames it over `ziel`.
// Creates missing parent folders first. On failure the target is unchanged.
std::expected<void, plattform::OsFehler> atomar_speichern(const Pfad& ziel, std::string_view bytes);

// The sibling whose name is the path's file name followed by `anhang`.
Pfad mit_anhang(const Pfad& pfad, std::string_view anhang);

}  // namespace korvane
