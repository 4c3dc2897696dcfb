// Profile files: the reader agrees with the reading rules worked out here on
// an independent JSON tree, in both directions; an accepted profile written
// back reads to an equal profile, in the file form and in the compact form,
// and writing that again gives the same bytes.

#include <set>

#include "hilfe.hpp"
#include "korvane/json.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane::fuzz {
namespace {

using Art = Baum::Art;

// The reading rules of one object of a profile, worked out on the
// independent tree; `dom` is the same object read by nlohmann (the later of a
// repeated name wins), which gives the values kept unread.
struct Leser {
  // The tree of this one object, in file order with repeated names kept; the reading rules are
  // checked on it.
  const Baum& objekt;
  const nlohmann::json& dom;
  // The names asked for through einer, whether or not they were present; zusatz leaves exactly
  // these out.
  std::set<std::string> bekannt;
  // Cleared by any broken rule and never set again, so one broken member rejects the whole
  // profile.
  bool ok = true;

  // A repeated name clears ok but still hands back the first occurrence, while dom keeps the later
  // one; the result is then thrown away, so the value taken here never reaches a profile.
  const Baum* einer(const std::string& name) {
    bekannt.insert(name);
    const auto l = objekt.alle(name);
    if (l.size() > 1) ok = false;
    return l.empty() ? nullptr : l.front();
  }
  void text(const std::string& name, std::string& ziel) {
    if (const Baum* b = einer(name)) {
      // An absent member leaves the target as it was, so the default of Profil stands.
      if (b->art != Art::text) ok = false;
      else ziel = b->text;
    }
  }
  void optionaler_text(const std::string& name, std::optional<std::string>& ziel) {
    if (const Baum* b = einer(name)) {
      // Null and absence differ: null empties the optional, and absence leaves its default in
      // place.
      if (b->art == Art::null) ziel.reset();
      else if (b->art != Art::text) ok = false;
      else ziel = b->text;
    }
  }
  void wahrheit(const std::string& name, bool& ziel) {
    if (const Baum* b = einer(name)) {
      if (b->art != Art::wahrheit) ok = false;
      else ziel = b->wahrheit;
    }
  }
  void liste(const std::string& name, std::vector<std::string>& ziel) {
    if (const Baum* b = einer(name)) {
      // The loop still runs after a wrong kind, because an object's member values are in werte
      // too; ok is already false, so what it appends is never used.
      if (b->art != Art::feld) ok = false;
      for (const Baum& e : b->werte) {
        if (e.art != Art::text) ok = false;
        else ziel.push_back(e.text);
      }
    }
  }
  // The position in namen becomes the enum value, so the array must follow the enum's order:
  // "voller_pfad" in ABLAGEN gives static_cast<E>(1).
  template <class E, std::size_t N>
  void aufzaehlung(const std::string& name, const char* const (&namen)[N], E& ziel) {
    if (const Baum* b = einer(name)) {
      for (std::size_t i = 0; i < N; ++i)
        if (b->art == Art::text && b->text == namen[i]) {
          ziel = static_cast<E>(i);
          return;
        }
      ok = false;
    }
  }
  void objekt_lesen(const std::string& name, Zusatzfelder& ziel) {
    if (const Baum* b = einer(name)) {
      // With ok already false the copy is skipped, since a repeated name would make dom.at give
      // the later value, not the one checked here.
      if (b->art != Art::objekt || !ok) ok = false;
      else
        for (const auto& [k, v] : dom.at(name).items()) ziel.insert_or_assign(k, v);
    }
  }
  // Every member not asked for so far.
  void zusatz(Zusatzfelder& ziel) const {
    // Goes over nlohmann's members, so a repeated unknown name lands once, with its later value.
    for (const auto& [k, v] : dom.items())
      if (!bekannt.contains(k)) ziel.insert_or_assign(k, v);
  }
};

std::optional<Profil> erwartet(std::string_view text) {
  static const char* const UEBERSCHREIBEN[] = {"immer", "fragen", "nie"};
  static const char* const ABLAGEN[] = {"ordnername", "voller_pfad"};
  static const char* const ZEITPLANARTEN[] = {"taeglich", "woechentlich"};
  Baum b;
  // A leading byte order mark is refused. Depth counts the root object as 1, so 127 levels of
  // nesting in all are still read.
  if (text.starts_with("\xEF\xBB\xBF") || !Baumleser::lesen(text, b) || b.art != Art::objekt || b.tiefe > 127)
    return std::nullopt;
  // Parsed a second time so that values kept whole, such as connection and extra members, come as
  // nlohmann values.
  const nlohmann::json dom = nlohmann::json::parse(text);
  Profil p;
  Leser l{b, dom, {}};
  if (const Baum* schema = l.einer("schema")) {
    // Only a non-negative integer up to 4294967295 is taken; -1 is Art::negativ and 4294967296 is
    // too large, and either refuses the profile.
    if (schema->art != Art::ganz || schema->ganz > 0xFFFFFFFFULL) return std::nullopt;
    p.schema = static_cast<std::uint32_t>(schema->ganz);
  }
  l.text("id", p.id);
  l.text("name", p.name);
  l.liste("quellen", p.quellen);
  l.liste("filter", p.filter);
  if (const Baum* z = l.einer("ziel")) {
    if (!l.ok) return std::nullopt;  // repeated: nlohmann kept the other one
    if (z->art != Art::objekt) return std::nullopt;
    // A Leser of its own keeps a separate set of known names, so the unknown members of "ziel" go
    // to its own zusatzfelder and not to the profile's.
    Leser lz{*z, dom.at("ziel"), {}};
    lz.text("art", p.ziel.art);
    lz.text("pfad", p.ziel.pfad);
    lz.aufzaehlung("ablage", ABLAGEN, p.ziel.ablage);
    lz.objekt_lesen("verbindung", p.ziel.verbindung);
    lz.zusatz(p.ziel.zusatzfelder);
    if (!lz.ok) return std::nullopt;
  }
  if (const Baum* k = l.einer("komprimieren")) {
    if (!l.ok) return std::nullopt;  // repeated: nlohmann kept the other one
    if (k->art != Art::objekt) return std::nullopt;
    Leser lk{*k, dom.at("komprimieren"), {}};
    lk.wahrheit("aktiv", p.komprimieren.aktiv);
    lk.optionaler_text("archivname", p.komprimieren.archivname);
    lk.wahrheit("passwort_gesetzt", p.komprimieren.passwort_gesetzt);
    lk.zusatz(p.komprimieren.zusatzfelder);
    if (!lk.ok) return std::nullopt;
  }
  l.aufzaehlung("ueberschreiben", UEBERSCHREIBEN, p.ueberschreiben);
  l.wahrheit("leere_ordner", p.leere_ordner);
  l.wahrheit("loeschen_im_ziel", p.loeschen_im_ziel);
  l.wahrheit("inkrementell", p.inkrementell);
  l.wahrheit("pruefen", p.pruefen);
  l.optionaler_text("letzte_sicherung", p.letzte_sicherung);
  l.optionaler_text("letztes_ergebnis", p.letztes_ergebnis);
  // A null schedule is read like an absent one, and p.zeitplan keeps its default.
  if (const Baum* z = l.einer("zeitplan"); z && z->art != Art::null) {
    if (!l.ok) return std::nullopt;
    if (z->art != Art::objekt) return std::nullopt;
    Leser lz{*z, dom.at("zeitplan"), {}};
    Zeitplan plan;
    // Counted before reading, because an absent "art" or "uhrzeit" leaves the plan's default and
    // does not clear ok; a schedule needs each exactly once.
    const bool mit_art = lz.objekt.alle("art").size() == 1, mit_uhrzeit = lz.objekt.alle("uhrzeit").size() == 1;
    lz.aufzaehlung("art", ZEITPLANARTEN, plan.art);
    lz.text("uhrzeit", plan.uhrzeit);
    if (const Baum* tage = lz.einer("wochentage")) {
      if (tage->art != Art::feld) return std::nullopt;
      for (const Baum& t : tage->werte) {
        // Each weekday must be an integer from 0 to 255: 256 refuses the profile, and so does -1,
        // which is Art::negativ.
        if (t.art != Art::ganz || t.ganz > 255) return std::nullopt;
        plan.wochentage.push_back(static_cast<std::uint8_t>(t.ganz));
      }
    }
    if (!lz.ok || !mit_art || !mit_uhrzeit) return std::nullopt;
    p.zeitplan = std::move(plan);
  }
  // Runs last, after every known top-level name has been asked for through einer.
  l.zusatz(p.zusatzfelder);
  if (!l.ok) return std::nullopt;
  return p;
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  const std::string_view text = als_text(daten, groesse);

  // Reader and rules must agree on both acceptance and refusal; only then are the two profiles
  // compared.
  const std::optional<Profil> p = profil_aus_json(text);
  const std::optional<Profil> soll = erwartet(text);
  pruefen(p.has_value() == soll.has_value(),
          p ? "a profile was read that the rules refuse" : "a profile was refused that the rules read");
  if (!p) return 0;
  pruefen(*p == *soll, "a profile was read differently from the rules", profil_als_json(*p));

  const std::string datei = profil_als_json(*p);
  pruefen(utf8_gueltig(datei), "the profile file text is not UTF-8");
  // The file text must end with its closing brace, with no line break after it.
  pruefen(!datei.empty() && datei.back() == '}', "the profile file text does not end with its brace");

  const std::optional<Profil> wieder = profil_aus_json(datei);
  pruefen(wieder.has_value(), "a written profile does not read back", datei);
  pruefen(*wieder == *p, "a written profile reads back different", datei);
  const std::string nochmal = profil_als_json(*wieder);
  // Writing the profile read back must give the very bytes written before.
  pruefen(nochmal == datei, "writing a profile again gives other bytes", datei + "\n----\n" + nochmal);

  // The compact form comes from profil_als_wert and json::kompakt, not from profil_als_json.
  const std::string kompakt = json::kompakt(profil_als_wert(*p));
  const std::optional<Profil> aus_kompakt = profil_aus_json(kompakt);
  pruefen(aus_kompakt && *aus_kompakt == *p, "the compact form of a profile reads back different", kompakt);
  return 0;
}
