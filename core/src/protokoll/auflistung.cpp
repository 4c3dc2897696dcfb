#include "korvane/protokoll/auflistung.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "korvane/protokoll/protokollschreiber.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Dateizeit;

constexpr std::size_t STEMPEL_LAENGE = 15;  // "%Y%m%d-%H%M%S"

// Compared exactly: "JSONL" is no log.
bool ist_protokollname(std::string_view name) { return text::stamm_mit_endung(name, "jsonl").has_value(); }

// An optional "+", then one or more decimal digits, at most 4294967295.
std::optional<std::uint32_t> zaehler_lesen(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t wert = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    wert = wert * 10 + static_cast<std::uint64_t>(c - '0');
    if (wert > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(wert);
}

Dateizeit jetzt_dateizeit() {
  using namespace std::chrono;
  using Ticks = duration<std::int64_t, std::ratio<1, 10000000>>;
  constexpr auto BIS_1970 = static_cast<std::int64_t>(plattform::TICKS_1601_BIS_1970);
  const std::int64_t seit_1970 =
      duration_cast<Ticks>(system_clock::now().time_since_epoch()).count();
  if (seit_1970 < -BIS_1970) return 0;
  return static_cast<Dateizeit>(seit_1970 + BIS_1970);
}

}  // namespace

Protokolluebersicht Protokolluebersicht::lesen(const Pfad& pfad) {
  Protokolluebersicht u;
  u.pfad = pfad;
  (void)protokoll_durchgehen(pfad, [&u](Eintrag&& e) {
    if (auto* s = std::get_if<Eintrag::Start>(&e.inhalt)) {
      u.profil = std::move(s->profil);
      u.zeit = std::move(s->zeit);
      u.vorgang = s->vorgang;
    } else if (const auto* ende = e.als<Eintrag::Ende>()) {
      u.ergebnis = ende->ergebnis;
      u.summen = ende->summen;
    }
  });
  return u;
}

Protokollnamenschluessel protokollname_schluessel(const Pfad& pfad) {
  Protokollnamenschluessel k;
  k.name = pfad.filename().string();
  if (!text::ist_utf8(k.name)) k.name.clear();
  const std::string_view name = k.name;
  const std::string_view teil = name.substr(0, name.find('_'));
  // Cut by bytes: a name of other origin whose 15th byte falls inside a
  // character still sorts, by its bytes.
  k.stempel = std::string(teil.substr(0, STEMPEL_LAENGE));
  std::string_view rest = teil.size() > STEMPEL_LAENGE ? teil.substr(STEMPEL_LAENGE) : "";
  while (rest.starts_with('-')) rest.remove_prefix(1);
  k.zaehler = zaehler_lesen(rest).value_or(1);
  return k;
}

bool protokollnamen_vergleichen(const Pfad& a, const Pfad& b) {
  return protokollname_schluessel(a) < protokollname_schluessel(b);
}

std::vector<Pfad> protokollpfade(const Datenordner& daten, const std::optional<std::string>& id) {
  std::vector<Pfad> pfade;
  try {
    const Pfad ordner = daten.protokollordner();
    auto eintraege = plattform::ordner_auflisten(ordner, /*nur_art=*/true);
    if (!eintraege) return pfade;
    const std::string ende = id ? "_" + *id + ".jsonl" : std::string();
    std::vector<std::pair<Protokollnamenschluessel, Pfad>> gefunden;
    for (const auto& e : *eintraege) {
      if (!ist_protokollname(e.name)) continue;
      if (id && (!text::ist_utf8(e.name) || !e.name.ends_with(ende))) continue;
      Pfad pfad = ordner / e.name;
      gefunden.emplace_back(protokollname_schluessel(pfad), std::move(pfad));
    }
    // Newest first. The names in one folder differ, so no two keys are equal.
    std::sort(gefunden.begin(), gefunden.end(),
              [](const auto& a, const auto& b) { return b.first < a.first; });
    pfade.reserve(gefunden.size());
    for (auto& g : gefunden) pfade.push_back(std::move(g.second));
  } catch (...) {
    // Out of memory: what was listed so far.
  }
  return pfade;
}

std::vector<Protokolluebersicht> protokolle_auflisten(const Datenordner& daten,
                                                      const std::optional<std::string>& id) {
  std::vector<Protokolluebersicht> liste;
  try {
    for (const Pfad& pfad : protokollpfade(daten, id)) liste.push_back(Protokolluebersicht::lesen(pfad));
  } catch (...) {
    // Out of memory: what was listed so far.
  }
  return liste;
}

std::uint64_t alte_protokolle_loeschen(const Datenordner& daten, std::uint32_t tage) {
  if (tage == 0) return 0;
  return alte_protokolle_loeschen(daten, tage, jetzt_dateizeit());
}

std::uint64_t alte_protokolle_loeschen(const Datenordner& daten, std::uint32_t tage,
                                       Dateizeit jetzt) {
  if (tage == 0) return 0;
  std::uint64_t geloescht = 0;
  try {
    const Pfad ordner = daten.protokollordner();
    auto eintraege = plattform::ordner_auflisten(ordner);
    if (!eintraege) return 0;
    // The limit in seconds fits in 64 bits for every day count; in ticks it
    // may not, and then no age can exceed it.
    const std::uint64_t grenze_sekunden = static_cast<std::uint64_t>(tage) * 86400;
    if (grenze_sekunden > std::numeric_limits<std::uint64_t>::max() / plattform::TICKS_PRO_SEKUNDE)
      return 0;
    const std::uint64_t grenze = grenze_sekunden * plattform::TICKS_PRO_SEKUNDE;
    for (const auto& e : *eintraege) {
      if (!ist_protokollname(e.name)) continue;
      if (e.meta.geaendert > jetzt) continue;  // written in the future: stays
      if (jetzt - e.meta.geaendert <= grenze) continue;
      if (plattform::datei_entfernen(ordner / e.name)) ++geloescht;
    }
  } catch (...) {
  }
  return geloescht;
}

}  // namespace korvane
