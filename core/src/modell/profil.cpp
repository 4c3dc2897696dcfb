/*
 * Reads and writes the JSON of a backup profile. Reading parses the text and sends each key to a
 * typed lesen overload; the nested target, compression and schedule objects each get their own
 * Schluesselwache. Unknown keys at the top level, in the target and in compression are kept as raw
 * JSON in zusatzfelder, while unknown keys in the schedule are dropped. Writing builds an
 * ordered_json with a fixed key order and appends the kept extra members afterwards, so unknown
 * members survive a load and save. Enum values are written and read through the same name_von
 * strings, so renaming one changes both directions.
 */
#include "korvane/modell/profil.hpp"

#include <set>

#include "korvane/json.hpp"

namespace korvane {
namespace {

using json::Art;
using json::Knoten;
using Geordnet = nlohmann::ordered_json;

// --- reading -------------------------------------------------------------

// Remembers the known keys of one object; a second one rejects the text.
class Schluesselwache {
 public:
  // The stored views point into the keys of the parsed Knoten, so a guard must not outlive the
  // tree it checks.
  bool erstmals(std::string_view schluessel) { return gesehen_.insert(schluessel).second; }

 private:
  std::set<std::string_view> gesehen_;
};

using json::lesen;

// Every element must be an integer no greater than 255, so [1, 256] fails. ziel is cleared first,
// which means a failure can leave it partly filled.
bool lesen(const Knoten& k, std::vector<std::uint8_t>& ziel) {
  if (k.art != Art::feld) return false;
  ziel.clear();
  for (const auto& e : k.elemente) {
    if (e.art != Art::ganz || e.ganz > 255) return false;
    ziel.push_back(static_cast<std::uint8_t>(e.ganz));
  }
  return true;
}

// Compares the text with the name_von of each candidate; an unknown name returns false and leaves
// ziel unchanged.
template <typename E, std::size_t N>
bool aufzaehlung_lesen(const Knoten& k, const E (&werte)[N], E& ziel) {
  if (k.art != Art::text) return false;
  for (const E w : werte) {
    if (k.text == name_von(w)) {
      ziel = w;
      return true;
    }
  }
  return false;
}

bool lesen(const Knoten& k, Ueberschreiben& ziel) {
  static constexpr Ueberschreiben werte[] = {Ueberschreiben::immer, Ueberschreiben::fragen,
                                             Ueberschreiben::nie};
  return aufzaehlung_lesen(k, werte, ziel);
}

bool lesen(const Knoten& k, Ablage& ziel) {
  static constexpr Ablage werte[] = {Ablage::ordnername, Ablage::voller_pfad};
  return aufzaehlung_lesen(k, werte, ziel);
}

bool lesen(const Knoten& k, Zeitplanart& ziel) {
  static constexpr Zeitplanart werte[] = {Zeitplanart::taeglich, Zeitplanart::woechentlich};
  return aufzaehlung_lesen(k, werte, ziel);
}

// Every member kept as it is; of a repeated key the later value wins.
bool lesen(const Knoten& k, Zusatzfelder& ziel) {
  if (k.art != Art::objekt) return false;
  ziel.clear();
  for (const auto& [schluessel, wert] : k.mitglieder) ziel.insert_or_assign(schluessel, wert.als_json());
  return true;
}

// The value is read before the repeat check, so when a key repeats, the field already holds the
// second value by the time false is returned.
bool ziel_lesen(const Knoten& k, Ziel& z) {
  if (k.art != Art::objekt) return false;
  Schluesselwache wache;
  for (const auto& [schluessel, wert] : k.mitglieder) {
    bool ok;
    if (schluessel == "art") ok = lesen(wert, z.art);
    else if (schluessel == "pfad") ok = lesen(wert, z.pfad);
    else if (schluessel == "ablage") ok = lesen(wert, z.ablage);
    else if (schluessel == "verbindung") ok = lesen(wert, z.verbindung);
    else {
      z.zusatzfelder.insert_or_assign(schluessel, wert.als_json());
      continue;
    }
    if (!ok || !wache.erstmals(schluessel)) return false;
  }
  return true;
}

bool komprimieren_lesen(const Knoten& k, Komprimieren& c) {
  if (k.art != Art::objekt) return false;
  Schluesselwache wache;
  for (const auto& [schluessel, wert] : k.mitglieder) {
    bool ok;
    if (schluessel == "aktiv") ok = lesen(wert, c.aktiv);
    else if (schluessel == "archivname") ok = lesen(wert, c.archivname);
    else if (schluessel == "passwort_gesetzt") ok = lesen(wert, c.passwort_gesetzt);
    else {
      c.zusatzfelder.insert_or_assign(schluessel, wert.als_json());
      continue;
    }
    if (!ok || !wache.erstmals(schluessel)) return false;
  }
  return true;
}

// null clears the schedule. "art" and "uhrzeit" must both be present and valid, while "wochentage"
// may be missing; for example {"art":"taeglich"} alone is rejected. ziel is only assigned once the
// whole object has passed.
bool zeitplan_lesen(const Knoten& k, std::optional<Zeitplan>& ziel) {
  if (k.art == Art::null) {
    ziel.reset();
    return true;
  }
  if (k.art != Art::objekt) return false;
  Zeitplan z;
  Schluesselwache wache;
  bool art = false, uhrzeit = false;
  for (const auto& [schluessel, wert] : k.mitglieder) {
    bool ok;
    if (schluessel == "art") ok = art = lesen(wert, z.art);
    else if (schluessel == "uhrzeit") ok = uhrzeit = lesen(wert, z.uhrzeit);
    else if (schluessel == "wochentage") ok = lesen(wert, z.wochentage);
    else continue;  // unknown keys of a schedule are not kept
    if (!ok || !wache.erstmals(schluessel)) return false;
  }
  if (!art || !uhrzeit) return false;
  ziel = std::move(z);
  return true;
}

// --- writing -------------------------------------------------------------

// The kept members after the named ones, in key order. A key that names a
// member of the record itself is never written twice: the member wins.
void zusatz_anhaengen(Geordnet& o, const Zusatzfelder& felder) {
  for (const auto& [k, v] : felder)
    if (!o.contains(k)) o.emplace(k, Geordnet(v));
}

// An absent text is written as JSON null, so the key is always present.
Geordnet optional_text(const std::optional<std::string>& t) {
  return t ? Geordnet(*t) : Geordnet(nullptr);
}

}  // namespace

// Each fallback after a switch returns the name of the first enum value for an out-of-range value.
std::string_view name_von(Ueberschreiben u) {
  switch (u) {
    case Ueberschreiben::immer: return "immer";
    case Ueberschreiben::fragen: return "fragen";
    case Ueberschreiben::nie: return "nie";
  }
  return "immer";
}

std::string_view name_von(Ablage a) {
  switch (a) {
    case Ablage::ordnername: return "ordnername";
    case Ablage::voller_pfad: return "voller_pfad";
  }
  return "ordnername";
}

std::string_view name_von(Zeitplanart z) {
  switch (z) {
    case Zeitplanart::taeglich: return "taeglich";
    case Zeitplanart::woechentlich: return "woechentlich";
  }
  return "taeglich";
}

// Follows the same pattern as ziel_lesen: known keys are read and checked for repeats, unknown
// ones are stored, and any failure discards the whole profile.
std::optional<Profil> profil_aus_json(std::string_view text) {
  const auto wurzel = json::lesen(text, 127);
  if (!wurzel || wurzel->art != Art::objekt) return std::nullopt;
  Profil p;
  Schluesselwache wache;
  for (const auto& [schluessel, wert] : wurzel->mitglieder) {
    bool ok;
    if (schluessel == "schema") ok = lesen(wert, p.schema);
    else if (schluessel == "id") ok = lesen(wert, p.id);
    else if (schluessel == "name") ok = lesen(wert, p.name);
    else if (schluessel == "quellen") ok = lesen(wert, p.quellen);
    else if (schluessel == "filter") ok = lesen(wert, p.filter);
    else if (schluessel == "ziel") ok = ziel_lesen(wert, p.ziel);
    else if (schluessel == "komprimieren") ok = komprimieren_lesen(wert, p.komprimieren);
    else if (schluessel == "ueberschreiben") ok = lesen(wert, p.ueberschreiben);
    else if (schluessel == "leere_ordner") ok = lesen(wert, p.leere_ordner);
    else if (schluessel == "loeschen_im_ziel") ok = lesen(wert, p.loeschen_im_ziel);
    else if (schluessel == "inkrementell") ok = lesen(wert, p.inkrementell);
    else if (schluessel == "pruefen") ok = lesen(wert, p.pruefen);
    else if (schluessel == "letzte_sicherung") ok = lesen(wert, p.letzte_sicherung);
    else if (schluessel == "letztes_ergebnis") ok = lesen(wert, p.letztes_ergebnis);
    else if (schluessel == "zeitplan") ok = zeitplan_lesen(wert, p.zeitplan);
    else {
      p.zusatzfelder.insert_or_assign(schluessel, wert.als_json());
      continue;
    }
    if (!ok || !wache.erstmals(schluessel)) return std::nullopt;
  }
  return p;
}

nlohmann::ordered_json profil_als_wert(const Profil& p) {
  Geordnet ziel = Geordnet::object();
  ziel.emplace("art", p.ziel.art);
  ziel.emplace("pfad", p.ziel.pfad);
  ziel.emplace("ablage", name_von(p.ziel.ablage));
  // The "verbindung" key is written only when the map is non-empty; reading treats a missing key
  // as leaving the field as it was.
  if (!p.ziel.verbindung.empty()) {
    Geordnet verbindung = Geordnet::object();
    for (const auto& [k, v] : p.ziel.verbindung) verbindung.emplace(k, Geordnet(v));
    ziel.emplace("verbindung", std::move(verbindung));
  }
  zusatz_anhaengen(ziel, p.ziel.zusatzfelder);

  Geordnet komprimieren = Geordnet::object();
  komprimieren.emplace("aktiv", p.komprimieren.aktiv);
  komprimieren.emplace("archivname", optional_text(p.komprimieren.archivname));
  komprimieren.emplace("passwort_gesetzt", p.komprimieren.passwort_gesetzt);
  zusatz_anhaengen(komprimieren, p.komprimieren.zusatzfelder);

  // A profile without a schedule writes "zeitplan": null, which zeitplan_lesen reads back as no
  // schedule.
  Geordnet zeitplan = nullptr;
  if (p.zeitplan) {
    zeitplan = Geordnet::object();
    zeitplan.emplace("art", name_von(p.zeitplan->art));
    zeitplan.emplace("uhrzeit", p.zeitplan->uhrzeit);
    Geordnet tage = Geordnet::array();
    // Weekdays are written as unsigned numbers, the same form that lesen accepts for the byte
    // array on the way back in.
    for (const auto t : p.zeitplan->wochentage) tage.push_back(static_cast<std::uint64_t>(t));
    zeitplan.emplace("wochentage", std::move(tage));
  }

  Geordnet o = Geordnet::object();
  o.emplace("schema", static_cast<std::uint64_t>(p.schema));
  o.emplace("id", p.id);
  o.emplace("name", p.name);
  o.emplace("quellen", p.quellen);
  o.emplace("filter", p.filter);
  o.emplace("ziel", std::move(ziel));
  o.emplace("komprimieren", std::move(komprimieren));
  o.emplace("ueberschreiben", name_von(p.ueberschreiben));
  o.emplace("leere_ordner", p.leere_ordner);
  o.emplace("loeschen_im_ziel", p.loeschen_im_ziel);
  o.emplace("inkrementell", p.inkrementell);
  o.emplace("pruefen", p.pruefen);
  o.emplace("letzte_sicherung", optional_text(p.letzte_sicherung));
  o.emplace("letztes_ergebnis", optional_text(p.letztes_ergebnis));
  o.emplace("zeitplan", std::move(zeitplan));
  // Extra members go last; any of them whose name clashes with a key already written is skipped.
  zusatz_anhaengen(o, p.zusatzfelder);
  return o;
}

// The text form is the same ordered value, formatted by json::huebsch.
std::string profil_als_json(const Profil& p) { return json::huebsch(profil_als_wert(p)); }

}  // namespace korvane
