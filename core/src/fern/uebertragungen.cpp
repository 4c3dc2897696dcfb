/*
 * Keeps the per-file work of a remote backup in scan order while uploads may run on workers. Each
 * file becomes a `Schritt`: a progress report, unless it was already sent, and a completion that
 * books the file's result. `Planung` plans the files one by one, and `Schrittfolge` finishes the
 * pending steps oldest first. A file is reported at planning only when nothing is pending;
 * otherwise its report is sent when its step is finished. A step that returns false ends the run,
 * and the steps behind it are dropped unfinished.
 */
#include "fern/uebertragungen.hpp"

namespace korvane::fern_intern {

namespace {

// Finishes one step; false when it ended the run.
bool fertig(Schritt& s) { return (s.gemeldet || !s.melden || s.melden()) && s.abschluss(); }

}  // namespace

// Finishes the oldest steps until at most `bis` are left; `abarbeiten(0)` finishes all of them.
bool Schrittfolge::abarbeiten(std::size_t bis) {
  while (offen_.size() > bis) {
    Schritt s = std::move(offen_.front());
    offen_.pop_front();
    bytes_ -= s.bytes;
    if (!fertig(s)) {
      offen_.clear();
      bytes_ = 0;
      return false;
    }
  }
  return true;
}

bool Schrittfolge::platz_machen(std::uint64_t bytes, std::uint64_t grenze) {
  // Written as `bytes_ > grenze - bytes` so the sum cannot overflow; the first test keeps the
  // subtraction from wrapping. With `grenze` 100, `bytes_` 70 and `bytes` 40, 70 > 60, so the
  // oldest step is finished first.
  while (!offen_.empty() && (bytes > grenze || bytes_ > grenze - bytes))
    if (!abarbeiten(offen_.size() - 1)) return false;
  return true;
}

bool Dateifolge::melden(const std::string& quelle, std::uint64_t groesse) {
  if (kontext_.beobachter().abbrechen_gewuenscht()) {
    ausgang_.abgebrochen = true;
    return false;
  }
  // The progress counts the files before this one, so the report shows this file as the one now
  // under way.
  kontext_.fortschritt_senden(Phase::kopieren, quelle, dateien_fertig_, bytes_fertig_, dateien_gesamt_, bytes_gesamt_,
                              false);
  dateien_fertig_ += 1;
  bytes_fertig_ += groesse;
  return true;
}

Schritt Dateifolge::schritt(bool gemeldet, const std::string& quelle, std::uint64_t groesse,
                            std::function<bool()> abschluss) {
  return Schritt{gemeldet, [this, quelle, groesse] { return melden(quelle, groesse); }, std::move(abschluss)};
}

// Unless the connection was already checked, a failed connection ends the whole run with its own
// message, and the file is not booked.
bool Dateifolge::fehlschlag(Fernspeicher& speicher, const std::string& quelle, Meldung fehler, bool geprueft) {
  if (!geprueft) {
    if (auto v = speicher.verbindung_pruefen(); !v) {
      ausgang_.meldung = std::move(v.error());
      return false;
    }
  }
  kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(fehler));
  return true;
}

// Outer none: replace, so the upload goes on. Inner none: the run is aborted. A step: the remote
// copy is kept.
std::optional<std::optional<Schritt>> Dateifolge::vorhanden_entscheiden(Ueberschreiben& modus, const Pfad& ziel,
                                                                        bool gemeldet, const std::string& quelle,
                                                                        std::uint64_t groesse) {
  switch (ueberschreiben_entscheiden(modus, ziel, false, kontext_)) {
    case Entscheidung::ersetzen: break;
    case Entscheidung::behalten:
      return schritt(gemeldet, quelle, groesse, [this, quelle] {
        kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
        return true;
      });
    case Entscheidung::abbrechen: ausgang_.abgebrochen = true; return std::optional<Schritt>();
  }
  return std::nullopt;
}

void Dateifolge::abschliessen() {
  kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig_, bytes_fertig_, dateien_gesamt_, bytes_gesamt_,
                              true);
}

// With steps pending, this file's report waits in its step, so the reports stay in order.
bool Planung::ankuendigen(const std::string& quelle, std::uint64_t groesse, bool& gemeldet) {
  gemeldet = schritte_.leer();
  return !gemeldet || folge_.melden(quelle, groesse);
}

// Pending steps are finished before a question, so its answer comes after all earlier bookings.
bool Planung::vor_frage(const std::string& quelle, std::uint64_t groesse, bool& gemeldet) {
  if (gemeldet) return true;
  if (!schritte_.abarbeiten(0) || !folge_.melden(quelle, groesse)) return false;
  gemeldet = true;
  return true;
}

bool Planung::alle(std::size_t anzahl, const std::function<std::optional<Schritt>(std::size_t)>& planen) {
  for (std::size_t i = 0; i < anzahl; ++i) {
    std::optional<Schritt> s = planen(i);
    if (!s || !schritte_.hinzufuegen(std::move(*s))) return false;
    // While transfers may run beside this thread, later files are planned
    // while earlier ones are on their way; with no worker left, one file
    // after the other.
    schritte_.fenster_setzen(pool_.verfuegbar() ? FENSTER : 0);
  }
  // The steps still pending at the end are finished in order.
  return schritte_.abarbeiten(0);
}

}  // namespace korvane::fern_intern
