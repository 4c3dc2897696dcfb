#pragma once
// The records of a run log and their line form: one compact JSON object per
// entry, "art" first, members in a fixed order, optional members left out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "korvane/meldung.hpp"

namespace korvane {

enum class Vorgang : std::uint8_t { sicherung, wiederherstellung };

enum class Dateiergebnis : std::uint8_t {
  kopiert,
  unveraendert,
  vorhanden,
  geloescht,
  ausgelassen,  // left out without error (a link); counted nowhere
  fehler,
};

enum class Ergebnis : std::uint8_t { erfolg, teilweise, fehlgeschlagen, abgebrochen };

// The stored name of each value ("sicherung", "kopiert", "erfolg", ...).
std::string_view name_von(Vorgang v);
std::string_view name_von(Dateiergebnis e);
std::string_view name_von(Ergebnis e);

// The profile a log belongs to.
struct Profilangabe {
  std::string id;
  std::string name;
  bool operator==(const Profilangabe&) const = default;
};

// The counters of a run, in their stored order.
struct Summen {
  std::uint64_t kopiert = 0;
  std::uint64_t unveraendert = 0;
  std::uint64_t vorhanden = 0;
  std::uint64_t geloescht = 0;
  std::uint64_t fehler = 0;
  std::uint64_t ordner = 0;
  std::uint64_t bytes = 0;  // sum of the sizes of all copied files
  bool operator==(const Summen&) const = default;
};

// One line of a run log.
struct Eintrag {
  struct Start {
    std::string zeit;
    Profilangabe profil;
    std::string version;
    Vorgang vorgang = Vorgang::sicherung;
    bool operator==(const Start&) const = default;
  };
  struct Datei {
    std::string zeit;
    Dateiergebnis ergebnis = Dateiergebnis::kopiert;
    std::string quelle;
    std::optional<std::uint64_t> bytes;  // recorded for copied files only
    std::optional<Meldung> meldung;      // why: for `fehler` and `ausgelassen`
    bool operator==(const Datei&) const = default;
  };
  struct Ende {
    std::string zeit;
    Ergebnis ergebnis = Ergebnis::erfolg;
    Summen summen;
    std::uint64_t dauer_ms = 0;
    std::optional<Meldung> meldung;  // the fatal message of a failed run
    bool operator==(const Ende&) const = default;
  };

  std::variant<Start, Datei, Ende> inhalt;

  Eintrag(Start s) : inhalt(std::move(s)) {}
  Eintrag(Datei d) : inhalt(std::move(d)) {}
  Eintrag(Ende e) : inhalt(std::move(e)) {}

  // The variant when it is the one asked for, else null.
  template <class T>
  const T* als() const {
    return std::get_if<T>(&inhalt);
  }

  bool operator==(const Eintrag&) const = default;
};

// Now as local time, "YYYY-MM-DDTHH:MM:SS+HH:MM" (whole seconds, numeric
// offset also for UTC).
std::string zeit_jetzt();

// The entry's line without its line end. Text that is not valid UTF-8 is
// written lossily; never fails.
std::string eintrag_als_zeile(const Eintrag& eintrag);

// The entry of one line (without its line end); none when the line is
// unreadable. A line is read whole or not at all.
std::optional<Eintrag> eintrag_aus_zeile(std::string_view zeile);

}  // namespace korvane
