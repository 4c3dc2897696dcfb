/*
 * Turns log entries of three kinds (start, file, end) into one-line JSON objects and back. Writing
 * assembles the text directly through Zeile, member by member. Reading parses the line into a
 * json::Knoten tree, finds its single "art" member and hands the whole object to the reader for
 * that kind. Each reader walks the members with a Mitgliederpruefung, which rejects repeated names
 * and lets unknown names pass, then checks that its required members were seen; any broken rule
 * drops the whole line. The three name tables map enum values to their words by index in both
 * directions, so their order has to match the enums.
 */
#include "korvane/protokoll/eintrag.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "korvane/json.hpp"
#include "korvane/plattform/zeit.hpp"

namespace korvane {
namespace {

using json::Art;
using json::Knoten;

// The position is the enum value: name_von indexes with it and name_lesen casts the found index
// back, so reordering or renaming an entry changes how older logs are read.
constexpr std::array<std::string_view, 2> VORGANG_NAMEN = {"sicherung", "wiederherstellung"};
constexpr std::array<std::string_view, 6> DATEIERGEBNIS_NAMEN = {
    "kopiert", "unveraendert", "vorhanden", "geloescht", "ausgelassen", "fehler"};
constexpr std::array<std::string_view, 4> ERGEBNIS_NAMEN = {"erfolg", "teilweise",
                                                            "fehlgeschlagen", "abgebrochen"};

// --- writing ---------------------------------------------------------------

// Lines are put together by hand: a run writes one per file, and building a
// JSON value first would cost more than the write itself.
class Zeile {
 public:
  // Opens the object with "art" already written; erstes_ stays false so every later member gets
  // its leading comma.
  explicit Zeile(std::string_view art) {
    z_.reserve(160);
    z_ += "{\"art\":\"";
    z_ += art;
    z_ += '"';
  }
  // The value goes through json::text_anhaengen, which writes it quoted and escaped; only the
  // member name is written as is.
  Zeile& text(std::string_view name, std::string_view wert) {
    schluessel(name);
    json::text_anhaengen(z_, wert);
    return *this;
  }
  // Written as bare decimal digits, e.g. 1200 becomes 1200 without quotes, which is the form the
  // readers pass to json::lesen for the uint64 fields.
  Zeile& zahl(std::string_view name, std::uint64_t wert) {
    schluessel(name);
    z_ += fmt::format_int(wert).str();
    return *this;
  }
  // Produces "meldung":{"schluessel":"…","werte":{…}}; each value goes in as json::kompakt renders
  // it, and an empty map gives "werte":{}. The local flag handles commas inside werte without
  // touching erstes_.
  Zeile& meldung(const Meldung& m) {
    schluessel("meldung");
    z_ += "{\"schluessel\":";
    json::text_anhaengen(z_, m.schluessel);
    z_ += ",\"werte\":{";
    bool erstes = true;
    for (const auto& [name, wert] : m.werte) {
      if (!erstes) z_ += ',';
      erstes = false;
      json::text_anhaengen(z_, name);
      z_ += ':';
      z_ += json::kompakt(wert);
    }
    z_ += "}}";
    return *this;
  }
  // An object member whose members follow; closed by `ende`.
  Zeile& objekt(std::string_view name) {
    schluessel(name);
    z_ += '{';
    erstes_ = true;
    return *this;
  }
  // Clears erstes_ so the next member of the outer object is preceded by a comma.
  Zeile& ende() {
    z_ += '}';
    erstes_ = false;
    return *this;
  }
  // Closes the outer object and moves the buffer out; the Zeile is spent afterwards.
  std::string fertig() {
    z_ += '}';
    return std::move(z_);
  }

 private:
  void schluessel(std::string_view name) {
    if (!erstes_) z_ += ',';
    erstes_ = false;
    z_ += '"';
    z_ += name;  // our own member names: nothing to escape
    z_ += "\":";
  }
  std::string z_;
  bool erstes_ = false;
};

// Example shape:
// {"art":"start","zeit":"…","profil":{"id":"…","name":"…"},"version":"…","vorgang":"sicherung"}.
std::string als_zeile(const Eintrag::Start& s) {
  return Zeile("start")
      .text("zeit", s.zeit)
      .objekt("profil")
      .text("id", s.profil.id)
      .text("name", s.profil.name)
      .ende()
      .text("version", s.version)
      .text("vorgang", name_von(s.vorgang))
      .fertig();
}

// bytes and meldung are written only when present, so a file line may carry just art, zeit,
// ergebnis and quelle, which is all datei_lesen requires.
std::string als_zeile(const Eintrag::Datei& d) {
  Zeile z("datei");
  z.text("zeit", d.zeit).text("ergebnis", name_von(d.ergebnis)).text("quelle", d.quelle);
  if (d.bytes) z.zahl("bytes", *d.bytes);
  if (d.meldung) z.meldung(*d.meldung);
  return z.fertig();
}

// All seven totals are written every time because summen_lesen rejects a summen object that lacks
// any of them.
std::string als_zeile(const Eintrag::Ende& e) {
  Zeile z("ende");
  z.text("zeit", e.zeit)
      .text("ergebnis", name_von(e.ergebnis))
      .objekt("summen")
      .zahl("kopiert", e.summen.kopiert)
      .zahl("unveraendert", e.summen.unveraendert)
      .zahl("vorhanden", e.summen.vorhanden)
      .zahl("geloescht", e.summen.geloescht)
      .zahl("fehler", e.summen.fehler)
      .zahl("ordner", e.summen.ordner)
      .zahl("bytes", e.summen.bytes)
      .ende()
      .zahl("dauer_ms", e.dauer_ms);
  if (e.meldung) z.meldung(*e.meldung);
  return z.fertig();
}

// --- reading ---------------------------------------------------------------
//
// Each reader returns false when the value breaks a rule; the caller then
// drops the whole line.

// Walks the members of an object: every known name at most once.
template <std::size_t N>
class Mitgliederpruefung {
 public:
  explicit Mitgliederpruefung(std::array<std::string_view, N> namen) : namen_(namen) {}
  // The index of a known name, N for an unknown one, or none for a repeat.
  std::optional<std::size_t> melden(std::string_view name) {
    // Linear search; e.g. with {"id","name"}, "name" gives 1 the first time and none the second
    // time, and "x" gives 2.
    for (std::size_t i = 0; i < N; ++i) {
      if (namen_[i] != name) continue;
      if (gesehen_[i]) return std::nullopt;
      gesehen_[i] = true;
      return i;
    }
    return N;
  }
  bool gesehen(std::size_t i) const { return gesehen_[i]; }

 private:
  std::array<std::string_view, N> namen_;
  std::array<bool, N> gesehen_{};
};

// Accepts only a JSON string equal to one table entry and stores its index cast to E; e.g.
// "teilweise" in ERGEBNIS_NAMEN becomes the value 1. Any other word, spelling or type fails.
template <class E, std::size_t N>
bool name_lesen(const Knoten& k, const std::array<std::string_view, N>& namen, E& ziel) {
  if (k.art != Art::text) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (namen[i] == k.text) {
      ziel = static_cast<E>(i);
      return true;
    }
  }
  return false;
}

// null clears the message and counts as valid. An object needs "schluessel"; "werte" may be
// absent, but when present must be an object, whose values are kept as JSON text via als_json.
// Unknown members are ignored.
bool meldung_lesen(const Knoten& k, std::optional<Meldung>& ziel) {
  if (k.art == Art::null) {
    ziel.reset();
    return true;
  }
  if (k.art != Art::objekt) return false;
  Mitgliederpruefung<2> p({"schluessel", "werte"});
  Meldung m;
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return false;
    if (*i == 0 && !json::lesen(wert, m.schluessel)) return false;
    if (*i == 1) {
      if (wert.art != Art::objekt) return false;
      for (const auto& [wname, wwert] : wert.mitglieder)
        m.werte.insert_or_assign(wname, wwert.als_json());  // a repeated name: the last wins
    }
  }
  if (!p.gesehen(0)) return false;
  ziel = std::move(m);
  return true;
}

// Both id and name are required. ziel is filled as the members come, so after a failure it may be
// half filled; the caller then drops the line.
bool profil_lesen(const Knoten& k, Profilangabe& ziel) {
  if (k.art != Art::objekt) return false;
  Mitgliederpruefung<2> p({"id", "name"});
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return false;
    if (*i == 0 && !json::lesen(wert, ziel.id)) return false;
    if (*i == 1 && !json::lesen(wert, ziel.name)) return false;
  }
  return p.gesehen(0) && p.gesehen(1);
}

// felder lines up with the name list index by index, so melden's index selects the field to fill;
// unknown names come back as 7 and are skipped by the *i < 7 test.
bool summen_lesen(const Knoten& k, Summen& ziel) {
  if (k.art != Art::objekt) return false;
  Mitgliederpruefung<7> p(
      {"kopiert", "unveraendert", "vorhanden", "geloescht", "fehler", "ordner", "bytes"});
  const std::array<std::uint64_t*, 7> felder = {
      &ziel.kopiert, &ziel.unveraendert, &ziel.vorhanden, &ziel.geloescht,
      &ziel.fehler,  &ziel.ordner,       &ziel.bytes};
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return false;
    if (*i < 7 && !json::lesen(wert, *felder[*i])) return false;
  }
  for (std::size_t i = 0; i < 7; ++i)
    if (!p.gesehen(i)) return false;
  return true;
}

// Index 0 ("art") is registered only so that a second "art" is rejected; its value was already
// checked by eintrag_aus_zeile. zeit, profil and version are required; a missing vorgang leaves
// the Start's default.
std::optional<Eintrag> start_lesen(const Knoten& k) {
  Eintrag::Start s;
  Mitgliederpruefung<5> p({"art", "zeit", "profil", "version", "vorgang"});
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return std::nullopt;
    bool ok = true;
    switch (*i) {
      case 1: ok = json::lesen(wert, s.zeit); break;
      case 2: ok = profil_lesen(wert, s.profil); break;
      case 3: ok = json::lesen(wert, s.version); break;
      case 4: ok = name_lesen(wert, VORGANG_NAMEN, s.vorgang); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  if (!p.gesehen(1) || !p.gesehen(2) || !p.gesehen(3)) return std::nullopt;
  return Eintrag(std::move(s));
}

// zeit, ergebnis and quelle are required. bytes may be null or absent, which leaves it empty,
// while a number is stored; meldung may be null or absent as well.
std::optional<Eintrag> datei_lesen(const Knoten& k) {
  Eintrag::Datei d;
  Mitgliederpruefung<6> p({"art", "zeit", "ergebnis", "quelle", "bytes", "meldung"});
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return std::nullopt;
    bool ok = true;
    switch (*i) {
      case 1: ok = json::lesen(wert, d.zeit); break;
      case 2: ok = name_lesen(wert, DATEIERGEBNIS_NAMEN, d.ergebnis); break;
      case 3: ok = json::lesen(wert, d.quelle); break;
      case 4:
        if (wert.art == Art::null) {
          d.bytes.reset();
        } else {
          std::uint64_t b = 0;
          ok = json::lesen(wert, b);
          d.bytes = b;
        }
        break;
      case 5: ok = meldung_lesen(wert, d.meldung); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  if (!p.gesehen(1) || !p.gesehen(2) || !p.gesehen(3)) return std::nullopt;
  return Eintrag(std::move(d));
}

// zeit, ergebnis, summen and dauer_ms are required; meldung is optional.
std::optional<Eintrag> ende_lesen(const Knoten& k) {
  Eintrag::Ende e;
  Mitgliederpruefung<6> p({"art", "zeit", "ergebnis", "summen", "dauer_ms", "meldung"});
  for (const auto& [name, wert] : k.mitglieder) {
    const auto i = p.melden(name);
    if (!i) return std::nullopt;
    bool ok = true;
    switch (*i) {
      case 1: ok = json::lesen(wert, e.zeit); break;
      case 2: ok = name_lesen(wert, ERGEBNIS_NAMEN, e.ergebnis); break;
      case 3: ok = summen_lesen(wert, e.summen); break;
      case 4: ok = json::lesen(wert, e.dauer_ms); break;
      case 5: ok = meldung_lesen(wert, e.meldung); break;
      default: break;
    }
    if (!ok) return std::nullopt;
  }
  if (!p.gesehen(1) || !p.gesehen(2) || !p.gesehen(3) || !p.gesehen(4)) return std::nullopt;
  return Eintrag(std::move(e));
}

}  // namespace

// std::array::at checks the index, so a value outside the table throws std::out_of_range instead
// of reading past the array.
std::string_view name_von(Vorgang v) { return VORGANG_NAMEN.at(static_cast<std::size_t>(v)); }
std::string_view name_von(Dateiergebnis e) {
  return DATEIERGEBNIS_NAMEN.at(static_cast<std::size_t>(e));
}
std::string_view name_von(Ergebnis e) { return ERGEBNIS_NAMEN.at(static_cast<std::size_t>(e)); }

// Local time with its offset as ±hh:mm; e.g. an offset of -16200 s gives betrag 270 minutes and
// the suffix -04:30, and 3600 s gives +01:00.
std::string zeit_jetzt() {
  const auto l = plattform::lokalzeit(plattform::jetzt_unix_sekunden());
  const long versatz = l.versatz_sekunden;
  const long betrag = std::labs(versatz) / 60;  // whole minutes; seconds of old offsets dropped
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", l.jahr, l.monat, l.tag,
                     l.stunde, l.minute, l.sekunde, versatz < 0 ? '-' : '+', betrag / 60,
                     betrag % 60);
}

// std::visit calls the als_zeile overload that matches the alternative held in the variant.
std::string eintrag_als_zeile(const Eintrag& eintrag) {
  try {
    return std::visit([](const auto& e) { return als_zeile(e); }, eintrag.inhalt);
  } catch (...) {
    // Only running out of memory gets here; an empty line reads as unreadable.
    return {};
  }
}

// The function-try-block covers the parse as well as the readers.
std::optional<Eintrag> eintrag_aus_zeile(std::string_view zeile) try {
  const auto wurzel = json::lesen(zeile, 127);
  if (!wurzel || wurzel->art != Art::objekt) return std::nullopt;
  const Knoten* art = nullptr;
  // The scan runs over all members instead of stopping at the first match, so a second "art"
  // member is found and rejects the line.
  for (const auto& [name, wert] : wurzel->mitglieder) {
    if (name != "art") continue;
    if (art) return std::nullopt;  // "art" twice
    art = &wert;
  }
  // "art" must be a string; a type word other than the three known ones also yields no entry.
  if (!art || art->art != Art::text) return std::nullopt;
  if (art->text == "start") return start_lesen(*wurzel);
  if (art->text == "datei") return datei_lesen(*wurzel);
  if (art->text == "ende") return ende_lesen(*wurzel);
  return std::nullopt;
} catch (...) {
  return std::nullopt;  // out of memory on a huge line: unreadable like any other
}

}  // namespace korvane
