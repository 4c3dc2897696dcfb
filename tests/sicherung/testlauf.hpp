#pragma once
// A backup run on real temporary folders: source, target and data folder, a
// saved profile, and an observer that records everything and answers from a
// script.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvane/lauf/lauf.hpp"
#include "korvane/modell/profilspeicher.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "korvane/sicherung/sicherung.hpp"
#include "korvane/wiederherstellung/wiederherstellung.hpp"
#include "testhilfe.hpp"

namespace korvane {
// Readable failures: a message as its JSON form.
inline void PrintTo(const Meldung& m, std::ostream* os) { *os << meldung_als_json(m).dump(); }
}  // namespace korvane

namespace korvane::test {

namespace fs = std::filesystem;

class Beobachter : public Laufbeobachter {
 public:
  // Scripted answers in order; after them `sonst`.
  std::vector<Antwort> antworten;
  Antwort sonst = Antwort::ja;
  // Called before the n-th file (from 0); true cancels the run.
  std::function<bool(std::size_t)> vor_datei;
  // Called at each question, before it is answered.
  std::function<void()> bei_rueckfrage;

  std::vector<Fortschritt> fortschritte;
  std::vector<Rueckfrage> fragen;
  std::vector<Eintrag> eintraege;
  std::size_t dateien = 0;

  void fortschritt(const Fortschritt& f) override { fortschritte.push_back(f); }
  Antwort rueckfrage(const Rueckfrage& r) override {
    fragen.push_back(r);
    if (bei_rueckfrage) bei_rueckfrage();
    return fragen.size() <= antworten.size() ? antworten[fragen.size() - 1] : sonst;
  }
  bool abbrechen_gewuenscht() override {
    const std::size_t n = dateien++;
    return vor_datei ? vor_datei(n) : false;
  }
  void eintrag(const Eintrag& e) override { eintraege.push_back(e); }

  void aufzeichnung_leeren() {
    fortschritte.clear();
    fragen.clear();
    eintraege.clear();
    dateien = 0;
  }

  // The file entries as (outcome, path text).
  std::vector<std::pair<Dateiergebnis, std::string>> buchungen() const {
    std::vector<std::pair<Dateiergebnis, std::string>> b;
    for (const auto& e : eintraege)
      if (const auto* d = e.als<Eintrag::Datei>()) b.emplace_back(d->ergebnis, d->quelle);
    return b;
  }
  std::vector<std::string> gebucht(Dateiergebnis ergebnis) const {
    std::vector<std::string> pfade;
    for (const auto& [e, p] : buchungen())
      if (e == ergebnis) pfade.push_back(p);
    return pfade;
  }
  const Eintrag::Datei* buchung_von(const std::string& quelle) const {
    for (const auto& e : eintraege)
      if (const auto* d = e.als<Eintrag::Datei>(); d && d->quelle == quelle) return d;
    return nullptr;
  }
};

// Source "q", target "z" and data folder "daten" in a fresh temporary folder;
// the profile "p1" selects q and writes into z, and is saved.
struct Testlauf {
  TempOrdner t;
  fs::path q = t / "q";
  fs::path z = t / "z";
  Datenordner daten{t / "daten"};
  Einstellungen einstellungen;
  Profil profil;
  Beobachter b;

  Testlauf() {
    fs::create_directories(q);
    fs::create_directories(z);
    profil.id = "p1";
    profil.name = "Fotos";
    profil.quellen = {q.string()};
    profil.ziel.pfad = z.string();
    speichern();
  }

  void speichern() { EXPECT_TRUE(profil_speichern(daten, profil)); }
  fs::path profilpfad() const { return profildatei(daten, profil.id); }

  Laufergebnis laufen(std::optional<Ueberschreiben> ueberschreiben = std::nullopt,
                      std::optional<std::string> passwort = std::nullopt) {
    static const Sprache sprache = Sprache::laden("en", std::nullopt, std::nullopt);
    auto sperre = daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o{std::move(passwort), std::nullopt, daten, einstellungen, sprache, *sperre, ueberschreiben};
    b.aufzeichnung_leeren();
    return sicherung_ausfuehren(profil, o, b);
  }

  // A restore of the profile below `nach` (none: into the sources).
  Laufergebnis wiederherstellen(std::optional<std::string> nach, Ueberschreiben modus = Ueberschreiben::immer) {
    static const Sprache sprache = Sprache::laden("en", std::nullopt, std::nullopt);
    auto sperre = daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o{std::nullopt, std::nullopt, daten, einstellungen, sprache, *sperre, std::nullopt};
    b.aufzeichnung_leeren();
    return wiederherstellung_ausfuehren(profil, o, b, Vorgang::wiederherstellung,
                                        Wiederherstellungsoptionen{std::move(nach), modus});
  }

  // The profile as the file holds it now.
  std::optional<Profil> gespeichert() const {
    std::error_code ec;
    if (!fs::is_regular_file(profilpfad(), ec)) return std::nullopt;
    return profil_aus_json(datei_lesen(profilpfad()));
  }
};

inline const Eintrag::Ende* ende_von(const std::vector<Eintrag>& e) {
  return e.empty() ? nullptr : e.back().als<Eintrag::Ende>();
}

inline void zeit_setzen(const fs::path& p, std::int64_t sekunden, long nanos = 0, bool link = false) {
  const timespec zeiten[2] = {{0, UTIME_OMIT}, {sekunden, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), zeiten, link ? AT_SYMLINK_NOFOLLOW : 0), 0) << p;
}

// Every part file left anywhere below `ordner`.
inline std::vector<fs::path> teildateien(const fs::path& ordner) {
  std::vector<fs::path> gefunden;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ordner, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().native().ends_with(".korvane-teil")) gefunden.push_back(it->path());
  return gefunden;
}

}  // namespace korvane::test
