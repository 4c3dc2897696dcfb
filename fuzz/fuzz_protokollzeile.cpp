// Run-log lines: the reader agrees with the reading rules worked out here on
// an independent JSON tree, in both directions; an accepted entry is written
// as exactly the compact JSON form of its members, reads back equal and
// writes the same bytes again. Any bytes as the texts of an entry still give
// one readable UTF-8 line. The input as a whole log file, handed over in
// small pieces, gives exactly the entries of its lines up to the first line
// that is not UTF-8.

#include <algorithm>
#include <cstring>

#include "hilfe.hpp"
#include "korvane/protokoll/eintrag.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"

namespace korvane::fuzz {
namespace {

using Art = Baum::Art;

// The reading rules of a line, worked out on the independent tree. Each
// helper is false when its member breaks a rule.
struct Leser {
  const Baum& objekt;
  bool ok = true;

  // The one member of that name; none when absent, a rule broken when repeated.
  const Baum* einer(std::string_view name) {
    const auto l = objekt.alle(name);
    if (l.size() > 1) ok = false;
    return l.empty() ? nullptr : l.front();
  }
  void text(std::string_view name, std::string& ziel, bool pflicht = true) {
    const Baum* b = einer(name);
    if (!b) ok = ok && !pflicht;
    else if (b->art != Art::text) ok = false;
    else ziel = b->text;
  }
  void zahl(std::string_view name, std::uint64_t& ziel) {
    const Baum* b = einer(name);
    if (!b || b->art != Art::ganz) ok = false;
    else ziel = b->ganz;
  }
  template <class E, std::size_t N>
  void name(std::string_view feld, const char* const (&namen)[N], E& ziel, bool pflicht = true) {
    const Baum* b = einer(feld);
    if (!b) {
      ok = ok && !pflicht;
      return;
    }
    for (std::size_t i = 0; i < N; ++i)
      if (b->art == Art::text && b->text == namen[i]) {
        ziel = static_cast<E>(i);
        return;
      }
    ok = false;
  }
};

// `dom` is the same text read by nlohmann (the later of a repeated name wins),
// which gives the values of "werte".
std::optional<Meldung> meldung_lesen(const Baum* b, const nlohmann::json& dom, bool& ok) {
  if (!b || b->art == Art::null) return std::nullopt;
  if (b->art != Art::objekt) {
    ok = false;
    return std::nullopt;
  }
  Leser l{*b};
  Meldung m;
  l.text("schluessel", m.schluessel);
  if (const Baum* w = l.einer("werte")) {
    if (w->art != Art::objekt || !l.ok) l.ok = false;
    else
      for (const auto& [name, wert] : dom.at("werte").items()) m.werte.insert_or_assign(name, wert);
  }
  ok = ok && l.ok;
  return m;
}

std::optional<Eintrag> erwartet(std::string_view zeile) {
  Baum b;
  if (!Baumleser::lesen(zeile, b) || b.art != Art::objekt || b.tiefe > 127) return std::nullopt;
  const auto arten = b.alle("art");
  if (arten.size() != 1 || arten.front()->art != Art::text) return std::nullopt;
  const std::string& art = arten.front()->text;
  const nlohmann::json dom = nlohmann::json::parse(zeile);
  Leser l{b};
  if (art == "start") {
    static const char* const VORGAENGE[] = {"sicherung", "wiederherstellung"};
    Eintrag::Start s;
    l.text("zeit", s.zeit);
    l.text("version", s.version);
    l.name("vorgang", VORGAENGE, s.vorgang, false);
    const Baum* p = l.einer("profil");
    if (!p || p->art != Art::objekt) return std::nullopt;
    Leser lp{*p};
    lp.text("id", s.profil.id);
    lp.text("name", s.profil.name);
    if (!l.ok || !lp.ok) return std::nullopt;
    return Eintrag(std::move(s));
  }
  if (art == "datei") {
    static const char* const ERGEBNISSE[] = {"kopiert", "unveraendert", "vorhanden", "geloescht", "ausgelassen", "fehler"};
    Eintrag::Datei d;
    l.text("zeit", d.zeit);
    l.name("ergebnis", ERGEBNISSE, d.ergebnis);
    l.text("quelle", d.quelle);
    if (const Baum* bytes = l.einer("bytes"); bytes && bytes->art != Art::null) {
      if (bytes->art != Art::ganz) return std::nullopt;
      d.bytes = bytes->ganz;
    }
    const Baum* m = l.einer("meldung");
    if (!l.ok) return std::nullopt;  // repeated: nlohmann kept the other one
    d.meldung = meldung_lesen(m, m ? dom.at("meldung") : dom, l.ok);
    if (!l.ok) return std::nullopt;
    return Eintrag(std::move(d));
  }
  if (art == "ende") {
    static const char* const ERGEBNISSE[] = {"erfolg", "teilweise", "fehlgeschlagen", "abgebrochen"};
    Eintrag::Ende e;
    l.text("zeit", e.zeit);
    l.name("ergebnis", ERGEBNISSE, e.ergebnis);
    l.zahl("dauer_ms", e.dauer_ms);
    const Baum* s = l.einer("summen");
    if (!s || s->art != Art::objekt) return std::nullopt;
    Leser ls{*s};
    ls.zahl("kopiert", e.summen.kopiert);
    ls.zahl("unveraendert", e.summen.unveraendert);
    ls.zahl("vorhanden", e.summen.vorhanden);
    ls.zahl("geloescht", e.summen.geloescht);
    ls.zahl("fehler", e.summen.fehler);
    ls.zahl("ordner", e.summen.ordner);
    ls.zahl("bytes", e.summen.bytes);
    const Baum* m = l.einer("meldung");
    if (!l.ok) return std::nullopt;  // repeated: nlohmann kept the other one
    e.meldung = meldung_lesen(m, m ? dom.at("meldung") : dom, l.ok);
    if (!l.ok || !ls.ok) return std::nullopt;
    return Eintrag(std::move(e));
  }
  return std::nullopt;
}

// The line form built as a JSON value and written by nlohmann in the compact
// form: members in their fixed order, optional ones left out.
std::string referenzzeile(const Eintrag& eintrag) {
  using nlohmann::ordered_json;
  const auto meldung = [](const Meldung& m) {
    ordered_json werte = ordered_json::object();
    for (const auto& [name, wert] : m.werte) werte[name] = ordered_json(wert);
    return ordered_json{{"schluessel", m.schluessel}, {"werte", werte}};
  };
  ordered_json o = ordered_json::object();
  if (const auto* s = eintrag.als<Eintrag::Start>()) {
    o["art"] = "start";
    o["zeit"] = s->zeit;
    o["profil"] = ordered_json{{"id", s->profil.id}, {"name", s->profil.name}};
    o["version"] = s->version;
    o["vorgang"] = name_von(s->vorgang);
  } else if (const auto* d = eintrag.als<Eintrag::Datei>()) {
    o["art"] = "datei";
    o["zeit"] = d->zeit;
    o["ergebnis"] = name_von(d->ergebnis);
    o["quelle"] = d->quelle;
    if (d->bytes) o["bytes"] = *d->bytes;
    if (d->meldung) o["meldung"] = meldung(*d->meldung);
  } else if (const auto* e = eintrag.als<Eintrag::Ende>()) {
    o["art"] = "ende";
    o["zeit"] = e->zeit;
    o["ergebnis"] = name_von(e->ergebnis);
    const Summen& z = e->summen;
    o["summen"] = ordered_json{{"kopiert", z.kopiert},     {"unveraendert", z.unveraendert},
                               {"vorhanden", z.vorhanden}, {"geloescht", z.geloescht},
                               {"fehler", z.fehler},       {"ordner", z.ordner},
                               {"bytes", z.bytes}};
    o["dauer_ms"] = e->dauer_ms;
    if (e->meldung) o["meldung"] = meldung(*e->meldung);
  }
  return o.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void zeile_pruefen(std::string_view zeile, const std::optional<Eintrag>& e) {
  const std::optional<Eintrag> soll = erwartet(zeile);
  pruefen(e.has_value() == soll.has_value(),
          e ? "a log line was read that the rules call unreadable" : "a log line was refused that the rules read");
  if (!e) return;
  pruefen(*e == *soll, "a log line was read differently from the rules", eintrag_als_zeile(*e));

  const std::string geschrieben = eintrag_als_zeile(*e);
  pruefen(geschrieben == referenzzeile(*e), "a written log line is not the compact JSON form of its entry",
          geschrieben + "\n" + referenzzeile(*e));
  pruefen(utf8_gueltig(geschrieben), "a written log line is not UTF-8", geschrieben);
  pruefen(geschrieben.find_first_of("\r\n") == std::string::npos, "a written log line holds a line break",
          geschrieben);
  pruefen(geschrieben.starts_with("{\"art\":\""), "a written log line does not begin with art", geschrieben);
  const std::optional<Eintrag> wieder = eintrag_aus_zeile(geschrieben);
  pruefen(wieder.has_value(), "a written log line is unreadable", geschrieben);
  pruefen(*wieder == *e, "a written log line reads back different", geschrieben);
  pruefen(eintrag_als_zeile(*wieder) == geschrieben, "writing a log line again gives other bytes", geschrieben);
}

// The reading rules of a log file, line by line.
std::vector<std::string> datei_erwartet(std::string_view inhalt) {
  std::vector<std::string> zeilen;
  while (!inhalt.empty()) {
    const std::size_t lf = inhalt.find('\n');
    std::string_view zeile = inhalt.substr(0, lf == std::string_view::npos ? inhalt.size() : lf + 1);
    inhalt.remove_prefix(zeile.size());
    if (!utf8_gueltig(zeile)) break;
    if (zeile.ends_with('\n')) zeile.remove_suffix(1);
    if (zeile.ends_with('\r')) zeile.remove_suffix(1);
    if (auto e = eintrag_aus_zeile(zeile)) zeilen.push_back(eintrag_als_zeile(*e));
  }
  return zeilen;
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  const std::string_view text = als_text(daten, groesse);

  zeile_pruefen(text, eintrag_aus_zeile(text));

  // The bytes as the texts of an entry, the way the engine hands over file
  // names and error texts: any bytes, written lossily, always one readable line.
  {
    const std::size_t drittel = text.size() / 3;
    Eintrag::Datei d;
    d.zeit = std::string(text.substr(0, drittel));
    d.ergebnis = Dateiergebnis::fehler;
    d.quelle = std::string(text.substr(drittel, drittel));
    d.meldung = Meldung{std::string(text.substr(0, drittel / 2)), {}};
    d.meldung->werte.insert_or_assign(std::string(text.substr(drittel, drittel / 2)),
                                      std::string(text.substr(2 * drittel)));
    const std::string zeile = eintrag_als_zeile(Eintrag(d));
    pruefen(utf8_gueltig(zeile), "a line of raw texts is not UTF-8", zeile);
    for (const char c : zeile)
      pruefen(static_cast<unsigned char>(c) >= 0x20, "a line of raw texts holds a control character", zeile);
    const std::optional<Eintrag> wieder = eintrag_aus_zeile(zeile);
    pruefen(wieder.has_value(), "a line of raw texts is unreadable", zeile);
    const auto* w = wieder->als<Eintrag::Datei>();
    pruefen(w != nullptr, "a line of raw texts reads back as another kind", zeile);
    for (const auto& [gelesen, roh] : {std::pair{w->zeit, d.zeit}, std::pair{w->quelle, d.quelle},
                                       std::pair{w->meldung->schluessel, d.meldung->schluessel}})
      pruefen(gelesen == roh || !utf8_gueltig(roh), "a valid text of a raw entry changed on its way", zeile);
    pruefen(w->meldung->werte.size() == 1, "a raw message argument got lost", zeile);
  }

  // As a file, in pieces of 1 to 16 bytes and then whole buffers.
  std::size_t pos = 0;
  std::size_t aufruf = 0;
  const Lesequelle quelle = [&](std::span<char> puffer) -> std::expected<std::size_t, plattform::OsFehler> {
    const std::size_t stueck = aufruf < 64 ? 1 + (aufruf * 7 + groesse) % 16 : puffer.size();
    ++aufruf;
    const std::size_t n = std::min({stueck, puffer.size(), text.size() - pos});
    std::memcpy(puffer.data(), text.data() + pos, n);
    pos += n;
    return n;
  };
  std::vector<std::string> gelesen;
  for (const Eintrag& e : eintraege_lesen(quelle)) gelesen.push_back(eintrag_als_zeile(e));
  pruefen(gelesen == datei_erwartet(text), "a log file read other entries than its lines hold");
  return 0;
}
