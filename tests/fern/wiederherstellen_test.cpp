// The restore from a remote target against the storage in memory: where
// files land, what is skipped, failures, the ZIP path, and names from the
// server that must never become a local path.

#include "fernlauf.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::details_von;
using test::Fernlauf;
using test::teildateien;
using test::ticks_aus_unix;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1600000000;

void sicherung_anlegen(test::Testspeicher& s) {
  s.dateien["Sicherung/q/a.txt"] = {"A", ticks_aus_unix(T)};
  s.dateien["Sicherung/q/sub/b.txt"] = {"BB", ticks_aus_unix(T)};
  s.dateien["Sicherung/q/sub/c.txt.korvane-teil"] = {"halb", ticks_aus_unix(T)};
  s.dateien["Sicherung/q/halb.korvane-teil/d"] = {"D", ticks_aus_unix(T)};
  s.ordner.insert("Sicherung/q/leer");
}

TEST(FernWiederherstellen, RestoresBelowNachAndSkipsPartFiles) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const fs::path nach = l.t / "rueck";
  const auto e = l.wiederherstellen(nach, Ueberschreiben::nie);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << (e.meldung ? meldung_als_json(*e.meldung).dump() : "");
  EXPECT_EQ(datei_lesen(nach / "q" / "a.txt"), "A");
  EXPECT_EQ(datei_lesen(nach / "q" / "sub" / "b.txt"), "BB");
  EXPECT_TRUE(fs::is_directory(nach / "q" / "leer"));
  EXPECT_FALSE(fs::exists(nach / "q" / "sub" / "c.txt.korvane-teil"));
  EXPECT_FALSE(fs::exists(nach / "q" / "halb.korvane-teil"));
  EXPECT_EQ(e.summen.kopiert, 2U);
  EXPECT_EQ(e.summen.ordner, 3U);  // q, q/leer, q/sub
  EXPECT_EQ(l.b.fortschritte.back().datei, "");

  // Again with mode "nie": every file is there already.
  const auto zweite = l.wiederherstellen(nach, Ueberschreiben::nie);
  EXPECT_EQ(zweite.summen.vorhanden, 2U);
  EXPECT_EQ(zweite.summen.kopiert, 0U);
}

TEST(FernWiederherstellen, WithoutNachFilesGoBackToTheSource) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const auto e = l.wiederherstellen(std::nullopt, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(datei_lesen(l.q / "sub" / "b.txt"), "BB");
}

TEST(FernWiederherstellen, NamesFromTheServerNeverLeadOutOfTheDestination) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  // Entries a hostile or broken server might list, each with content to fetch.
  l.s->untergeschoben["Sicherung/q"] = {{"..", 4, std::nullopt, false},
                                        {"..", 0, std::nullopt, true},
                                        {"../../boese", 4, std::nullopt, false},
                                        {"/tmp/boese", 4, std::nullopt, false},
                                        {"", 4, std::nullopt, false},
                                        {".", 0, std::nullopt, true},
                                        {std::string("x\0y", 3), 4, std::nullopt, false}};
  l.s->dateien["Sicherung/q/../x"] = {"BOES", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/../../boese"] = {"BOES", ticks_aus_unix(T)};
  const fs::path nach = l.t / "rueck";
  const auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.s->aufrufe["herunterladen"], 2);  // a.txt and sub/b.txt only
  // Nothing beside or above the restored folder.
  std::vector<fs::path> oben;
  for (const auto& x : fs::directory_iterator(l.t.pfad())) oben.push_back(x.path().filename());
  std::sort(oben.begin(), oben.end());
  EXPECT_EQ(oben, (std::vector<fs::path>{"daten", "q", "rueck", "tmp"}));
  std::vector<fs::path> rueck;
  for (const auto& x : fs::directory_iterator(nach)) rueck.push_back(x.path().filename());
  EXPECT_EQ(rueck, std::vector<fs::path>{"q"});
  EXPECT_FALSE(fs::exists("/tmp/boese"));
}

TEST(FernWiederherstellen, FailedDownloadLeavesNoPartFileAndALostStorageEndsTheRun) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const fs::path nach = l.t / "rueck";
  // The download writes half the file, then fails while the server still answers.
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "herunterladen" && pfad.ends_with("a.txt")) {
      fs::create_directories(nach / "q");
      datei_schreiben(nach / "q" / "a.txt.korvane-teil", "hal");
      return datei_fehler("read timed out");
    }
    return std::nullopt;
  };
  auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_FALSE(fs::exists(nach / "q" / "a.txt"));
  EXPECT_TRUE(teildateien(nach).empty());
  const auto* d = l.b.buchung_von((nach / "q" / "a.txt").string());
  ASSERT_TRUE(d && d->meldung);
  EXPECT_EQ(details_von(d->meldung), "read timed out");
  EXPECT_EQ(datei_lesen(nach / "q" / "sub" / "b.txt"), "BB");

  // Now the server goes away during the first download.
  fs::remove_all(nach);
  l.s->stoerung = [&](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op != "herunterladen") return std::nullopt;
    l.s->erreichbar = false;
    return datei_fehler("connection reset");
  };
  e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  EXPECT_EQ(details_von(e.meldung), "connection refused");
  EXPECT_EQ(l.s->aufrufe["herunterladen"], 3);  // two in the first run, one here
  EXPECT_TRUE(l.b.gebucht(Dateiergebnis::fehler).empty());
  EXPECT_TRUE(teildateien(nach).empty());
}

TEST(FernWiederherstellen, AFileCutOnTheServerAfterTheListingKeepsTheLocalCopy) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const fs::path nach = l.t / "rueck";
  const fs::path b = nach / "q" / "sub" / "b.txt";
  datei_schreiben(b, "intakt");
  // Listed with 2 bytes; when it is fetched the server holds 1.
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "herunterladen" && pfad.ends_with("b.txt")) l.s->dateien[pfad].inhalt = "B";
    return std::nullopt;
  };
  const auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  const auto* d = l.b.buchung_von(b.string());
  ASSERT_TRUE(d && d->meldung);
  EXPECT_EQ(d->ergebnis, Dateiergebnis::fehler);
  EXPECT_EQ(details_von(d->meldung), "the download ended after 1 of the 2 bytes the server listed");
  EXPECT_EQ(datei_lesen(b), "intakt");
  EXPECT_TRUE(teildateien(nach).empty());
  EXPECT_EQ(datei_lesen(nach / "q" / "a.txt"), "A");
}

TEST(FernWiederherstellen, AFailedListingIsAnErrorBelowTheRootAndFatalAtIt) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const fs::path nach = l.t / "rueck";
  std::string kaputt;
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "auflisten" && pfad == kaputt) return datei_fehler("HTTP 500 Internal Server Error");
    return std::nullopt;
  };
  // Below the root: the folder is booked with the listing's message, the rest comes back.
  kaputt = "Sicherung/q/sub";
  auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_EQ(e.summen.kopiert, 1U);
  EXPECT_EQ(e.summen.fehler, 1U);
  EXPECT_EQ(datei_lesen(nach / "q" / "a.txt"), "A");
  const auto* d = l.b.buchung_von((nach / "q" / "sub").string());
  ASSERT_TRUE(d && d->meldung);
  EXPECT_EQ(details_von(d->meldung), "HTTP 500 Internal Server Error");

  // At the root of a source: fatal, naming the remote folder.
  kaputt = "Sicherung/q";
  e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_EQ(details_von(e.meldung), "Sicherung/q: HTTP 500 Internal Server Error");

  // The storage is gone by the time a listing fails: the check's message ends the run.
  kaputt = "Sicherung/q/sub";
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op != "auflisten" || pfad != kaputt) return std::nullopt;
    l.s->erreichbar = false;
    return datei_fehler("connection reset");
  };
  e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  EXPECT_EQ(details_von(e.meldung), "connection refused");
  EXPECT_TRUE(l.b.gebucht(Dateiergebnis::fehler).empty());
}

TEST(FernWiederherstellen, EndlessNestingStopsAtThePathLimit) {
  Fernlauf l;
  l.s->dateien["Sicherung/q/a.txt"] = {"A", ticks_aus_unix(T)};
  l.s->endlos = "Sicherung/q";
  // A long destination keeps the walk short.
  fs::path nach = l.t / "rueck";
  while (nach.native().size() < 3500) nach /= std::string(250, 'n');
  const auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_EQ(datei_lesen(nach / "q" / "a.txt"), "A");
  const auto fehler = l.b.gebucht(Dateiergebnis::fehler);
  ASSERT_EQ(fehler.size(), 1U);
  // The first folder whose path would reach the limit; its parent was still read.
  EXPECT_GE(fehler[0].size(), plattform::PFADLAENGE_MAX);
  EXPECT_LT(fs::path(fehler[0]).parent_path().native().size(), plattform::PFADLAENGE_MAX);
  EXPECT_EQ(l.b.buchung_von(fehler[0])->meldung->schluessel, "datei.pfad_zu_lang");
  EXPECT_LT(l.s->aufrufe["auflisten"], 300);
}

TEST(FernWiederherstellen, ASecondItemOfOneNameIsAnErrorAndSizesAreTheBytesWritten) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  // A service that keeps two items of one name in a folder lists both, and
  // one that reports no sizes lists 0 for every file.
  l.s->untergeschoben["Sicherung/q"] = {{"a.txt", 99, std::nullopt, false}, {"sub", 0, std::nullopt, true}};
  l.s->groesse_null = true;
  const fs::path nach = l.t / "rueck";
  const auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  const std::string a = (nach / "q" / "a.txt").string();
  const std::string sub = (nach / "q" / "sub").string();
  const std::string b = (nach / "q" / "sub" / "b.txt").string();
  EXPECT_EQ(l.b.buchungen(), (std::vector<std::pair<Dateiergebnis, std::string>>{{Dateiergebnis::fehler, a},
                                                                               {Dateiergebnis::fehler, sub},
                                                                               {Dateiergebnis::kopiert, a},
                                                                               {Dateiergebnis::kopiert, b}}));
  EXPECT_EQ(l.b.buchung_von(a)->meldung, Meldung::neu("datei.name_mehrfach").mit("name", "a.txt"));
  EXPECT_EQ(l.b.buchung_von(sub)->meldung, Meldung::neu("datei.name_mehrfach").mit("name", "sub"));
  EXPECT_EQ(datei_lesen(a), "A");
  EXPECT_EQ(l.s->aufrufe["herunterladen"], 2);
  for (const Eintrag& x : l.b.eintraege) {
    if (const auto* d = x.als<Eintrag::Datei>(); d && d->ergebnis == Dateiergebnis::kopiert) {
      EXPECT_EQ(d->bytes, std::optional<std::uint64_t>(d->quelle == a ? 1 : 2)) << d->quelle;
    }
  }
  EXPECT_EQ(e.summen.bytes, 3U);
}

TEST(FernWiederherstellen, WhatStandsAtAPartFileNameIsNeverFollowedNorWrittenThrough) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  const fs::path nach = l.t / "rueck";
  const fs::path a = nach / "q" / "a.txt";
  const fs::path b = nach / "q" / "sub" / "b.txt";
  fs::create_directories(b.parent_path());
  datei_schreiben(l.t / "fremd", "FREMD");
  // A link and a second name of someone else's file, left where the part files go.
  fs::create_symlink(l.t / "fremd", teildatei_pfad(a));
  fs::create_hard_link(l.t / "fremd", teildatei_pfad(b));
  auto e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(datei_lesen(a), "A");
  EXPECT_EQ(datei_lesen(b), "BB");
  EXPECT_EQ(datei_lesen(l.t / "fremd"), "FREMD");
  EXPECT_EQ(fs::hard_link_count(l.t / "fremd"), 1U);
  EXPECT_TRUE(teildateien(nach).empty());

  // The part file is swapped for another file during the download: that
  // file is never put in place, and stays as it is.
  datei_schreiben(a, "alt");
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "herunterladen" && pfad.ends_with("a.txt")) {
      fs::remove(teildatei_pfad(a));
      datei_schreiben(teildatei_pfad(a), "UNTERGESCHOBEN");
    }
    return std::nullopt;
  };
  e = l.wiederherstellen(nach, Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::fehler), std::vector<std::string>{a.string()});
  EXPECT_EQ(datei_lesen(a), "alt");
  EXPECT_EQ(datei_lesen(teildatei_pfad(a)), "UNTERGESCHOBEN");
}

TEST(FernWiederherstellen, NothingRemoteIsFatalAndNamesTheLocation) {
  Fernlauf l;
  l.s->dateien["Anderswo/q/a.txt"] = {"A", ticks_aus_unix(T)};
  auto e = l.wiederherstellen(l.t / "rueck", Ueberschreiben::immer);
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.keine_sicherung");
  EXPECT_EQ(e.meldung->werte.at("pfad"), "webdav:Sicherung");
  l.profil.ziel.pfad = " / ";
  l.s->dateien.clear();
  e = l.wiederherstellen(l.t / "rueck", Ueberschreiben::immer);
  EXPECT_EQ(e.meldung->werte.at("pfad"), "webdav");
}

TEST(FernWiederherstellen, AskingAndCancelling) {
  Fernlauf l;
  sicherung_anlegen(*l.s);
  datei_schreiben(l.q / "a.txt", "lokal");
  l.b.antworten = {Antwort::abbrechen};
  const auto e = l.wiederherstellen(std::nullopt, Ueberschreiben::fragen);
  EXPECT_EQ(e.ergebnis, Ergebnis::abgebrochen);
  EXPECT_EQ(datei_lesen(l.q / "a.txt"), "lokal");
  // No closing progress report after a cancel.
  for (const Fortschritt& f : l.b.fortschritte) EXPECT_FALSE(f.phase == Phase::kopieren && f.datei.empty());
}

TEST(FernWiederherstellen, ZipRoundTripThroughATemporaryFolder) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.q / "sub" / "b.txt", "BB");
  l.profil.komprimieren.aktiv = true;
  l.profil.komprimieren.passwort_gesetzt = true;
  ASSERT_EQ(l.sichern(std::nullopt, "pw").ergebnis, Ergebnis::erfolg);
  const fs::path nach = l.t / "rueck";
  auto e = l.wiederherstellen(nach, Ueberschreiben::immer, "pw");
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << (e.meldung ? meldung_als_json(*e.meldung).dump() : "");
  EXPECT_EQ(datei_lesen(nach / "q" / "sub" / "b.txt"), "BB");
  EXPECT_TRUE(l.temp_reste().empty());

  // A failed download is fatal with the remote path; the folder goes too.
  l.s->stoerung = [](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "herunterladen") return datei_fehler("gone");
    return std::nullopt;
  };
  e = l.wiederherstellen(nach, Ueberschreiben::immer, "pw");
  EXPECT_EQ(details_von(e.meldung), "Sicherung/Fotos.zip: gone");
  EXPECT_TRUE(l.temp_reste().empty());

  // No archive at all.
  l.s->dateien.clear();
  e = l.wiederherstellen(nach, Ueberschreiben::immer, "pw");
  EXPECT_EQ(e.meldung->schluessel, "fehler.keine_sicherung");
}

TEST(FernProtokoll, LogCopyFailuresNeverChangeTheRun) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  l.s->stoerung = [](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "schreiben") return datei_fehler("read-only");
    return std::nullopt;
  };
  EXPECT_EQ(l.sichern().ergebnis, Ergebnis::erfolg);
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));

  // Without log copies in the settings, nothing is built for one.
  l.s->stoerung = nullptr;
  l.einstellungen.protokoll_mitkopieren = false;
  const int vorher = l.gebaut;
  EXPECT_EQ(l.sichern().ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.gebaut, vorher + 1);
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));

  // A backend that cannot be built: skipped silently.
  auto sperre = l.daten.lauf_sperren();
  ASSERT_TRUE(sperre);
  l.baufehler = ziel_nicht_erreichbar("down");
  const std::string text = "log";
  protokoll_hochladen(l.profil, l.optionen(*sperre), std::as_bytes(std::span(text)), l.fabrik());
  l.baufehler.reset();
  protokoll_hochladen(l.profil, l.optionen(*sperre), std::as_bytes(std::span(text)), l.fabrik());
  EXPECT_EQ(l.s->dateien.at("Sicherung/KOR_VANE.LOG").inhalt, "log");
  EXPECT_EQ(l.s->aufrufe["verbindung_pruefen"], 2);  // only by the two runs, never by the log copy
}

TEST(FernProtokoll, TheLogCopyGoesOverTheRunsConnectionAndANewOneOnlyWhenThatFails) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  EXPECT_EQ(l.sichern().ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.gebaut, 1);  // no second login for the log
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));

  // The run's connection fails the write (it broke after the last file): a
  // new one takes the log.
  l.s->dateien.erase("Sicherung/KOR_VANE.LOG");
  int versuche = 0;
  l.s->stoerung = [&](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "schreiben" && versuche++ == 0) return ziel_nicht_erreichbar("connection lost");
    return std::nullopt;
  };
  EXPECT_EQ(l.sichern().ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.gebaut, 3);
  EXPECT_EQ(versuche, 2);
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));
}

}  // namespace
}  // namespace korvane
