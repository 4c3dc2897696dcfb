// The run context: progress throttle, booking of file outcomes, the
// overwrite decision, and the outcome of a run.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "korvane/lauf/lauf.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"
#include "testhilfe.hpp"

namespace {

using namespace std::chrono_literals;
using korvane::Antwort;
using korvane::Dateiergebnis;
using korvane::Entscheidung;
using korvane::Ueberschreiben;

// Records every callback in order; rueckfrage hands out the queued answers front first, so a test
// queues one answer for each question it expects.
class Beobachter : public korvane::Laufbeobachter {
 public:
  void fortschritt(const korvane::Fortschritt& f) override { berichte.push_back(f); }
  Antwort rueckfrage(const korvane::Rueckfrage& r) override {
    fragen.push_back(r);
    const Antwort a = antworten.front();
    antworten.pop_front();
    return a;
  }
  bool abbrechen_gewuenscht() override { return false; }
  void eintrag(const korvane::Eintrag& e) override { eintraege.push_back(e); }

  std::vector<korvane::Fortschritt> berichte;
  std::vector<korvane::Rueckfrage> fragen;
  std::deque<Antwort> antworten;
  std::vector<korvane::Eintrag> eintraege;
};

// The fixture gives Laufkontext a clock that returns `jetzt`, so tests move time by changing that
// field instead of waiting; the log lands in a temporary data folder under profile "p1".
class Lauf : public ::testing::Test {
 protected:
  korvane::test::TempOrdner tmp;
  korvane::Datenordner daten{tmp.pfad()};
  Beobachter beobachter;
  std::chrono::steady_clock::time_point jetzt{std::chrono::seconds(1000)};
  korvane::Laufkontext kontext{daten, "p1", beobachter, [this] { return jetzt; }};

  // Counters 1, 2, 3, 4 arrive as dateien_fertig, bytes_fertig, dateien_gesamt and bytes_gesamt,
  // as the first test checks.
  void melden(std::string_view datei, bool erzwingen = false) {
    kontext.fortschritt_senden(korvane::Phase::kopieren, datei, 1, 2, 3, 4, erzwingen);
  }
  std::vector<std::string> gemeldet() const {
    std::vector<std::string> l;
    for (const auto& f : beobachter.berichte) l.push_back(f.datei);
    return l;
  }
};

// Trace: "erste" at t=0 goes out; 50 ms is dropped; 110 ms goes out; 209 ms is only 99 ms after
// the last sent report and is dropped; 210 ms is exactly 100 ms after it and goes out. The
// interval is measured from the last report sent, and 100 ms itself is enough.
TEST_F(Lauf, UnforcedReportsAtMostEvery100ms) {
  melden("erste");
  jetzt += 50ms;
  melden("zweite");
  // zuletzt_gemeldet tells whether the most recent call reached the observer.
  EXPECT_FALSE(kontext.zuletzt_gemeldet());
  jetzt += 60ms;
  melden("dritte");  // 110 ms after the first
  EXPECT_TRUE(kontext.zuletzt_gemeldet());
  jetzt += 99ms;
  melden("zu frueh");
  jetzt += 1ms;
  melden("genau 100 ms");
  EXPECT_EQ(gemeldet(), (std::vector<std::string>{"erste", "dritte", "genau 100 ms"}));

  const auto& f = beobachter.berichte.front();
  EXPECT_EQ(f.profil_id, "p1");
  EXPECT_EQ(f.phase, korvane::Phase::kopieren);
  EXPECT_EQ(f.dateien_fertig, 1u);
  EXPECT_EQ(f.bytes_fertig, 2u);
  EXPECT_EQ(f.dateien_gesamt, 3u);
  EXPECT_EQ(f.bytes_gesamt, 4u);
}

// The forced report at 10 ms restarts the interval: 105 ms after "erste" is still too early,
// because only 95 ms have passed since the forced one.
TEST_F(Lauf, ForcedReportGoesOutAndRestartsTheInterval) {
  melden("erste");
  jetzt += 10ms;
  melden("erzwungen", true);
  jetzt += 95ms;  // 105 ms after the first, 95 ms after the forced one
  melden("zu frueh");
  jetzt += 5ms;
  melden("danach");
  EXPECT_EQ(gemeldet(), (std::vector<std::string>{"erste", "erzwungen", "danach"}));
}

// Once the clock has gone back, the time since the last report is negative, so unforced reports
// are dropped; forced ones still pass.
TEST_F(Lauf, ClockGoingBackwardsDropsUnforcedReports) {
  melden("erste");
  jetzt -= 1s;
  melden("rueckwaerts");
  melden("erzwungen", true);
  EXPECT_EQ(gemeldet(), (std::vector<std::string>{"erste", "erzwungen"}));
}

// One booking per outcome; each kind raises its own counter, and bytes adds only the sizes given
// (10 here). The skipped file raises none of the counters listed.
TEST_F(Lauf, BookingCountsLogsAndObserves) {
  kontext.datei_buchen(Dateiergebnis::kopiert, "/q/a", 10, std::nullopt);
  kontext.datei_buchen(Dateiergebnis::kopiert, "/q/b", std::nullopt, std::nullopt);
  kontext.datei_buchen(Dateiergebnis::unveraendert, "/q/c", std::nullopt, std::nullopt);
  kontext.datei_buchen(Dateiergebnis::vorhanden, "/q/d", std::nullopt, std::nullopt);
  kontext.datei_buchen(Dateiergebnis::geloescht, "/z/e", std::nullopt, std::nullopt);
  kontext.datei_buchen(Dateiergebnis::fehler, "/q/f", std::nullopt, korvane::Meldung::neu("datei.kein_zugriff"));
  // The path holds an invalid UTF-8 byte; the entry carries it as the replacement character.
  kontext.datei_buchen(Dateiergebnis::ausgelassen, "/q/\xFFlink", std::nullopt,
                       korvane::Meldung::neu("datei.verknuepfung"));

  EXPECT_EQ(kontext.summen(), (korvane::Summen{.kopiert = 2, .unveraendert = 1, .vorhanden = 1, .geloescht = 1,
                                               .fehler = 1, .ordner = 0, .bytes = 10}));

  // Every booking, whatever its outcome, gives exactly one entry to the observer.
  ASSERT_EQ(beobachter.eintraege.size(), 7u);
  const auto* letzter = beobachter.eintraege.back().als<korvane::Eintrag::Datei>();
  ASSERT_NE(letzter, nullptr);
  EXPECT_EQ(letzter->ergebnis, Dateiergebnis::ausgelassen);
  EXPECT_EQ(letzter->quelle, "/q/\xEF\xBF\xBDlink");
  EXPECT_EQ(letzter->meldung, korvane::Meldung::neu("datei.verknuepfung"));
  EXPECT_FALSE(letzter->bytes.has_value());
  EXPECT_FALSE(letzter->zeit.empty());
  EXPECT_EQ(beobachter.eintraege[0].als<korvane::Eintrag::Datei>()->bytes, 10u);

  // The log holds the same entries, in the same order.
  ASSERT_TRUE(kontext.protokoll().offen());
  // Reading the log file back gives the same entries, in the same order, as the observer saw.
  const auto gelesen = korvane::protokoll_lesen(kontext.protokoll().pfad());
  ASSERT_TRUE(gelesen.has_value());
  EXPECT_EQ(*gelesen, beobachter.eintraege);
}

TEST_F(Lauf, OverwriteDecision) {
  const korvane::Pfad pfad("/z/a\xFF.txt");
  // Fixed modes decide without asking.
  Ueberschreiben immer = Ueberschreiben::immer, nie = Ueberschreiben::nie;
  // The fixed modes immer and nie decide without asking the observer.
  EXPECT_EQ(korvane::ueberschreiben_entscheiden(immer, pfad, false, kontext), Entscheidung::ersetzen);
  EXPECT_EQ(korvane::ueberschreiben_entscheiden(nie, pfad, false, kontext), Entscheidung::behalten);
  EXPECT_TRUE(beobachter.fragen.empty());

  const struct {
    Antwort antwort;
    Entscheidung entscheidung;
    Ueberschreiben modus_danach;
  } faelle[] = {
      {Antwort::ja, Entscheidung::ersetzen, Ueberschreiben::fragen},
      {Antwort::nein, Entscheidung::behalten, Ueberschreiben::fragen},
      {Antwort::ja_alle, Entscheidung::ersetzen, Ueberschreiben::immer},
      {Antwort::nein_alle, Entscheidung::behalten, Ueberschreiben::nie},
      {Antwort::abbrechen, Entscheidung::abbrechen, Ueberschreiben::fragen},
  };
  // For each answer the test checks the decision and the mode afterwards. ja and nein leave
  // fragen, so the next file asks again; ja_alle and nein_alle switch the mode; abbrechen leaves
  // it as it was. The third argument, true, is passed on as the question's archiv flag.
  for (const auto& f : faelle) {
    SCOPED_TRACE(static_cast<int>(f.antwort));
    beobachter.fragen.clear();
    beobachter.antworten = {f.antwort};
    Ueberschreiben modus = Ueberschreiben::fragen;
    EXPECT_EQ(korvane::ueberschreiben_entscheiden(modus, pfad, true, kontext), f.entscheidung);
    EXPECT_EQ(modus, f.modus_danach);
    ASSERT_EQ(beobachter.fragen.size(), 1u);
    EXPECT_EQ(beobachter.fragen[0].pfad, "/z/a\xEF\xBF\xBD.txt");
    EXPECT_EQ(beobachter.fragen[0].art, korvane::Rueckfrageart::ueberschreiben);
    EXPECT_TRUE(beobachter.fragen[0].archiv);
  }
}

// After an answer for all files, the changed mode decides the next files, so three calls lead to a
// single question.
TEST_F(Lauf, AnswerForAllHoldsForTheRestOfTheRun) {
  for (const auto& [antwort, entscheidung] :
       {std::pair{Antwort::ja_alle, Entscheidung::ersetzen}, std::pair{Antwort::nein_alle, Entscheidung::behalten}}) {
    beobachter.fragen.clear();
    beobachter.antworten = {antwort};
    Ueberschreiben modus = Ueberschreiben::fragen;
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(korvane::ueberschreiben_entscheiden(modus, korvane::Pfad("/z/x"), false, kontext), entscheidung);
    EXPECT_EQ(beobachter.fragen.size(), 1u) << "asked once only";
  }
}

// Order of precedence: a message in Laufausgang gives fehlgeschlagen, even when the run was also
// cancelled. Otherwise cancelling gives abgebrochen. Errors together with any copied, unchanged,
// present or folder count give teilweise. Errors beside only deletions, or beside nothing at all,
// give fehlgeschlagen. Without errors the result is erfolg.
TEST(Ergebnis, DerivedFromOutcomeAndCounters) {
  using korvane::Ergebnis;
  using korvane::Summen;
  const korvane::Meldung fatal = korvane::Meldung::neu("fehler.ziel_voll");
  const struct {
    const char* titel;
    korvane::Laufausgang ausgang;
    Summen summen;
    Ergebnis ergebnis;
  } faelle[] = {
      {"nothing to complain about", {}, {.kopiert = 3}, Ergebnis::erfolg},
      {"nothing done, nothing failed", {}, {}, Ergebnis::erfolg},
      {"deleted only", {}, {.geloescht = 2}, Ergebnis::erfolg},
      {"errors beside copies", {}, {.kopiert = 1, .fehler = 1}, Ergebnis::teilweise},
      {"errors beside unchanged", {}, {.unveraendert = 1, .fehler = 2}, Ergebnis::teilweise},
      {"errors beside present", {}, {.vorhanden = 1, .fehler = 1}, Ergebnis::teilweise},
      {"errors beside folders", {}, {.fehler = 1, .ordner = 1}, Ergebnis::teilweise},
      {"errors and nothing done", {}, {.fehler = 4}, Ergebnis::fehlgeschlagen},
      {"deletions do not count", {}, {.geloescht = 5, .fehler = 1}, Ergebnis::fehlgeschlagen},
      {"cancelled", {.meldung = std::nullopt, .abgebrochen = true}, {.kopiert = 1, .fehler = 1}, Ergebnis::abgebrochen},
      {"fatal beats everything", {.meldung = fatal, .abgebrochen = true}, {.kopiert = 9}, Ergebnis::fehlgeschlagen},
  };
  for (const auto& f : faelle) EXPECT_EQ(korvane::ergebnis_ableiten(f.ausgang, f.summen), f.ergebnis) << f.titel;
}

}  // namespace
