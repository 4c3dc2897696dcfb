#include "fern/uebertragungen.hpp"

namespace korvane::fern_intern {

Uebertragungen::Uebertragungen(Fernspeicher& speicher, std::size_t anzahl) : speicher_(speicher), anzahl_(anzahl) {}

Uebertragungen::~Uebertragungen() {
  {
    std::lock_guard l(m_);
    ende_ = true;
    schlange_.clear();
  }
  cv_.notify_all();
  for (std::thread& f : faeden_) f.join();
}

void Uebertragungen::einrichten() {
  eingerichtet_ = true;
  if (anzahl_ < 2) return;
  // The first connection is made here: a backend without one (or a server
  // that takes no second login) keeps the run on one connection.
  Fernspeicher_ptr erste = speicher_.zweitverbindung();
  if (!erste) return;
  faeden_.emplace_back([this, erste = std::move(erste)]() mutable { arbeiten(std::move(erste)); });
  for (std::size_t i = 1; i < anzahl_; ++i) faeden_.emplace_back([this] { arbeiten(nullptr); });
}

void Uebertragungen::arbeiten(Fernspeicher_ptr verbindung) {
  if (!verbindung) {
    // Connected on this thread, side by side with the other workers.
    verbindung = speicher_.zweitverbindung();
    // Without a connection this worker takes no work; the others do it.
    if (!verbindung) return;
  }
  for (;;) {
    std::function<void(Fernspeicher&)> auftrag;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [this] { return ende_ || !schlange_.empty(); });
      if (ende_) return;
      auftrag = std::move(schlange_.front());
      schlange_.pop_front();
    }
    auftrag(*verbindung);
  }
}

bool Schrittfolge::abarbeiten(std::size_t bis) {
  while (offen_.size() > bis) {
    Schritt s = std::move(offen_.front());
    offen_.pop_front();
    if ((!s.gemeldet && s.melden && !s.melden()) || !s.abschluss()) {
      offen_.clear();
      return false;
    }
  }
  return true;
}

bool Dateifolge::melden(const std::string& quelle, std::uint64_t groesse) {
  if (kontext_.beobachter().abbrechen_gewuenscht()) {
    ausgang_.abgebrochen = true;
    return false;
  }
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

bool Dateifolge::fehlschlag(Fernspeicher& speicher, const std::string& quelle, Meldung fehler) {
  if (auto v = speicher.verbindung_pruefen(); !v) {
    ausgang_.meldung = std::move(v.error());
    return false;
  }
  kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(fehler));
  return true;
}

void Dateifolge::abschliessen() {
  kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig_, bytes_fertig_, dateien_gesamt_, bytes_gesamt_,
                              true);
}

}  // namespace korvane::fern_intern
