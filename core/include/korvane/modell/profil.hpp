#pragma once
// The backup profile: model and file format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/ablage.hpp"
#include "korvane/modell/einstellungen.hpp"

namespace korvane {

enum class Ueberschreiben : std::uint8_t { immer, fragen, nie };
enum class Zeitplanart : std::uint8_t { taeglich, woechentlich };

std::string_view name_von(Ueberschreiben u);
std::string_view name_von(Ablage a);
std::string_view name_von(Zeitplanart z);

struct Ziel {
  std::string art = "ordner";
  std::string pfad;
  Ablage ablage = Ablage::ordnername;
  Zusatzfelder verbindung;
  Zusatzfelder zusatzfelder;
  bool operator==(const Ziel&) const = default;
};

struct Komprimieren {
  bool aktiv = false;
  std::optional<std::string> archivname;
  bool passwort_gesetzt = false;
  Zusatzfelder zusatzfelder;
  bool operator==(const Komprimieren&) const = default;
};

struct Zeitplan {
  Zeitplanart art = Zeitplanart::taeglich;
  std::string uhrzeit;
  std::vector<std::uint8_t> wochentage;
  bool operator==(const Zeitplan&) const = default;
};

struct Profil {
  std::uint32_t schema = 1;
  std::string id;
  std::string name;
  std::vector<std::string> quellen;
  std::vector<std::string> filter;
  Ziel ziel;
  Komprimieren komprimieren;
  Ueberschreiben ueberschreiben = Ueberschreiben::immer;
  bool leere_ordner = true;
  bool loeschen_im_ziel = false;
  bool inkrementell = false;
  bool pruefen = false;
  std::optional<std::string> letzte_sicherung;
  std::optional<std::string> letztes_ergebnis;
  std::optional<Zeitplan> zeitplan;
  Zusatzfelder zusatzfelder;
  bool operator==(const Profil&) const = default;
};

// The whole text of a profile file; none when it is not a valid profile.
std::optional<Profil> profil_aus_json(std::string_view text);
// The profile as a JSON value with the members in file order.
nlohmann::ordered_json profil_als_wert(const Profil& p);
// The file text: pretty, two spaces per level, no newline at the end.
std::string profil_als_json(const Profil& p);

}  // namespace korvane
