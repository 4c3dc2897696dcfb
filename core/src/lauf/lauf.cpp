/*
 * Holds the state of one run and the helpers around it. Laufkontext owns the log writer it creates
 * for the profile, keeps the running totals in summen_, and limits how often progress reaches the
 * observer. Every log entry goes through eintrag_schreiben, which writes it to the log file first
 * and then passes it to the observer; datei_buchen counts a file's outcome and then sends its
 * entry down that same path. The free helpers choose the archive password, settle overwrite
 * questions (which may change the caller's mode for later files) and measure elapsed time.
 */
#include "korvane/lauf/lauf.hpp"

#include "korvane/text.hpp"

namespace korvane {

// A value outside the four phases falls through the switch and gets the first phase's name.
std::string_view name_von(Phase p) {
  switch (p) {
    case Phase::zaehlen: return "zaehlen";
    case Phase::kopieren: return "kopieren";
    case Phase::packen: return "packen";
    case Phase::pruefen: return "pruefen";
  }
  return "zaehlen";
}

// The log writer reads profil_id in the initializer list before profil_id_ moves from it, so
// protokoll_ must keep being initialised before profil_id_ (members initialise in declaration
// order).
Laufkontext::Laufkontext(const Datenordner& daten, std::string profil_id, Laufbeobachter& beobachter,
                         Uhr uhr)
    : protokoll_(Protokollschreiber::anlegen(daten, profil_id)),
      profil_id_(std::move(profil_id)),
      beobachter_(beobachter),
      uhr_(std::move(uhr)) {}

// A password is returned only when the profile says one is set and the options carry a non-empty
// one; for example passwort_gesetzt true with an option of "" gives nullopt, just as a profile
// without a password does.
std::optional<std::string> archivpasswort(const Profil& profil, const Laufoptionen& optionen) {
  if (!profil.komprimieren.passwort_gesetzt || !optionen.passwort || optionen.passwort->empty()) return std::nullopt;
  return optionen.passwort;
}

Meldung passwort_fehlt(const Profil& profil) {
  return Meldung::neu("fehler.passwort_fehlt").mit("profil", profil.name);
}

void Laufkontext::fortschritt_senden(Phase phase, std::string_view datei, std::uint64_t dateien_fertig,
                                     std::uint64_t bytes_fertig, std::uint64_t dateien_gesamt,
                                     std::uint64_t bytes_gesamt, bool erzwingen) {
  // An empty Uhr falls back to the steady clock.
  const auto jetzt = uhr_ ? uhr_() : std::chrono::steady_clock::now();
  // Cleared first, so after the call it tells whether this particular report reached the observer.
  zuletzt_gemeldet_ = false;
  if (!erzwingen && letzter_fortschritt_) {
    // Reports closer than 100 ms are dropped, and so are reports when the clock reads earlier than
    // the last one. For example, a last report at 1000 ms drops a call at 1050 ms and sends one at
    // 1100 ms. erzwingen skips this test, and the very first call always passes because no earlier
    // time is stored.
    if (jetzt < *letzter_fortschritt_ || jetzt - *letzter_fortschritt_ < std::chrono::milliseconds(100))
      return;
  }
  letzter_fortschritt_ = jetzt;
  zuletzt_gemeldet_ = true;
  Fortschritt f;
  f.profil_id = profil_id_;
  f.phase = phase;
  f.datei = text::verlustbehaftet(datei);
  f.dateien_fertig = dateien_fertig;
  f.dateien_gesamt = dateien_gesamt;
  f.bytes_fertig = bytes_fertig;
  f.bytes_gesamt = bytes_gesamt;
  beobachter_.fortschritt(f);
}

void Laufkontext::datei_buchen(Dateiergebnis ergebnis, std::string_view quelle,
                               std::optional<std::uint64_t> bytes, std::optional<Meldung> meldung) {
  // Only kopiert adds bytes, counting a missing byte count as 0. ausgelassen changes no total, but
  // like every other outcome it is still written to the log below.
  switch (ergebnis) {
    case Dateiergebnis::kopiert:
      summen_.kopiert += 1;
      summen_.bytes += bytes.value_or(0);
      break;
    case Dateiergebnis::unveraendert: summen_.unveraendert += 1; break;
    case Dateiergebnis::vorhanden: summen_.vorhanden += 1; break;
    case Dateiergebnis::geloescht: summen_.geloescht += 1; break;
    case Dateiergebnis::fehler: summen_.fehler += 1; break;
    case Dateiergebnis::ausgelassen: break;
  }
  Eintrag::Datei d;
  d.zeit = zeit_jetzt();
  d.ergebnis = ergebnis;
  d.quelle = text::verlustbehaftet(quelle);
  d.bytes = bytes;
  d.meldung = std::move(meldung);
  eintrag_schreiben(Eintrag(std::move(d)));
}

void Laufkontext::eintrag_schreiben(const Eintrag& eintrag) {
  protokoll_.schreiben(eintrag);
  beobachter_.eintrag(eintrag);
}

// modus is shared with the caller: ja_alle and nein_alle switch it to immer or nie, so later calls
// with the same mode return at once without asking.
Entscheidung ueberschreiben_entscheiden(Ueberschreiben& modus, const Pfad& pfad, bool archiv,
                                        Laufkontext& kontext) {
  switch (modus) {
    case Ueberschreiben::immer: return Entscheidung::ersetzen;
    case Ueberschreiben::nie: return Entscheidung::behalten;
    case Ueberschreiben::fragen: break;
  }
  const Rueckfrage frage{text::pfad_text(pfad), Rueckfrageart::ueberschreiben, archiv};
  switch (kontext.beobachter().rueckfrage(frage)) {
    case Antwort::ja: return Entscheidung::ersetzen;
    case Antwort::nein: return Entscheidung::behalten;
    case Antwort::ja_alle:
      modus = Ueberschreiben::immer;
      return Entscheidung::ersetzen;
    case Antwort::nein_alle:
      modus = Ueberschreiben::nie;
      return Entscheidung::behalten;
    case Antwort::abbrechen: return Entscheidung::abbrechen;
  }
  // An answer outside the known values keeps the existing file.
  return Entscheidung::behalten;
}

// Returns 0 instead of wrapping the unsigned result when the current time lies before start.
std::uint64_t dauer_ms_seit(std::chrono::steady_clock::time_point start) {
  const auto jetzt = std::chrono::steady_clock::now();
  if (jetzt < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(jetzt - start).count());
}

}  // namespace korvane
