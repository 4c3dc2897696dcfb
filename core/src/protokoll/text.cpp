/*
 * Renders log entries as readable text in the chosen language. Protokolltext carries state from
 * one entry to the next: the operation of the last start entry, which picks the wording of the
 * header and of the end totals, and a per-result cache of looked-up texts, so entries have to be
 * fed in log order. protokoll_als_text runs one fresh renderer over a span, and summenzeilen
 * builds the totals lines used by the end entry.
 */
#include "korvane/protokoll/text.hpp"

#include "korvane/text.hpp"

namespace korvane {
namespace {

// The final return covers a value outside the listed enumerators, such as one cast from a number.
std::string_view dateischluessel(Dateiergebnis e) {
  switch (e) {
    case Dateiergebnis::kopiert: return "datei.kopiert";
    case Dateiergebnis::unveraendert: return "datei.unveraendert";
    case Dateiergebnis::vorhanden: return "datei.vorhanden";
    case Dateiergebnis::geloescht: return "datei.geloescht";
    case Dateiergebnis::ausgelassen: return "datei.verknuepfung";
    // A failed file always carries its message; for one that does not (a log
    // from elsewhere, or edited) the result word says that it failed.
    case Dateiergebnis::fehler: return "protokoll.ergebnis_fehlgeschlagen";
  }
  return "protokoll.ergebnis_fehlgeschlagen";
}

std::string_view ergebnisschluessel(Ergebnis e) {
  switch (e) {
    case Ergebnis::erfolg: return "protokoll.ergebnis_erfolg";
    case Ergebnis::teilweise: return "protokoll.ergebnis_teilweise";
    case Ergebnis::fehlgeschlagen: return "protokoll.ergebnis_fehlgeschlagen";
    case Ergebnis::abgebrochen: return "protokoll.ergebnis_abgebrochen";
  }
  return "protokoll.ergebnis_fehlgeschlagen";
}

}  // namespace

// The copied line is always present, the others only when their count is non-zero. E.g. kopiert 3,
// unveraendert 0, vorhanden 0, geloescht 0, fehler 2 yields two lines: the copied line with 3 and
// the size of bytes, and the error line with 2.
std::vector<std::string> summenzeilen(const Summen& summen, const Sprache& sprache,
                                      bool wiederherstellung) {
  std::vector<std::string> zeilen;
  zeilen.push_back(sprache.text_mit(
      wiederherstellung ? "wiederherstellung.summe_kopiert" : "lauf.summe_kopiert",
      Werte{{"anzahl", summen.kopiert}, {"groesse", sprache.groesse(summen.bytes)}}));
  const auto zeile = [&](std::string_view schluessel, std::uint64_t anzahl) {
    if (anzahl != 0) zeilen.push_back(sprache.text_mit(schluessel, Werte{{"anzahl", anzahl}}));
  };
  zeile("lauf.summe_unveraendert", summen.unveraendert);
  zeile(wiederherstellung ? "wiederherstellung.summe_vorhanden" : "lauf.summe_vorhanden",
        summen.vorhanden);
  zeile("lauf.summe_geloescht", summen.geloescht);
  zeile("lauf.summe_fehler", summen.fehler);
  return zeilen;
}

void Protokolltext::anhaengen(const Eintrag& eintrag, std::string& text) {
  const Sprache& sprache = sprache_;
  if (const auto* s = eintrag.als<Eintrag::Start>()) {
    // Kept until the next start entry, so a later end entry words its totals for backup or
    // restore.
    vorgang_ = s->vorgang;
    const Werte werte{{"profil", text::verlustbehaftet(s->profil.name)},
                      {"version", text::verlustbehaftet(s->version)},
                      {"zeit", sprache.datum_zeit(text::verlustbehaftet(s->zeit))}};
    text += sprache.text_mit(vorgang_ == Vorgang::wiederherstellung ? "protokoll.text_kopf_wiederherstellung"
                                                                   : "protokoll.text_kopf",
                             werte);
    text += "\n\n";
  } else if (const auto* d = eintrag.als<Eintrag::Datei>()) {
    // In errors-only mode a file entry whose result is not fehler adds nothing.
    if (nur_fehler_ && d->ergebnis != Dateiergebnis::fehler) return;
    text += text::verlustbehaftet(d->quelle);
    text += "\n    ";
    if (d->meldung) {
      text += sprache.text(*d->meldung);
    } else {
      // Indexed by the result's value: each result's text is looked up once per renderer and
      // reused for every later file without its own message.
      auto& t = ergebnistexte_[static_cast<std::size_t>(d->ergebnis)];
      if (!t) t = sprache.text(dateischluessel(d->ergebnis));
      text += *t;
    }
    text += '\n';
  } else if (const auto* e = eintrag.als<Eintrag::Ende>()) {
    text += '\n';
    if (e->meldung) {
      text += sprache.text(*e->meldung);
      text += '\n';
    }
    text += sprache.text_mit("protokoll.text_ende",
                             Werte{{"ergebnis", sprache.text(ergebnisschluessel(e->ergebnis))}});
    text += '\n';
    // vorgang_ still holds the operation of the preceding start entry; without one, the member's
    // initial value decides the wording.
    for (const auto& zeile : summenzeilen(e->summen, sprache, vorgang_ == Vorgang::wiederherstellung)) {
      text += zeile;
      text += '\n';
    }
  }
}

// A new renderer per call, so the cache and the operation never carry over between logs.
std::string protokoll_als_text(std::span<const Eintrag> eintraege, const Sprache& sprache,
                               bool nur_fehler) {
  std::string text;
  Protokolltext renderer(sprache, nur_fehler);
  for (const auto& eintrag : eintraege) renderer.anhaengen(eintrag, text);
  return text;
}

}  // namespace korvane
