// The backup onto a remote target against the storage in memory: upload,
// the remote incremental rule, verification, failures while the storage
// answers and after it is lost, the ZIP path and the deletion in the target.

#include <fmt/format.h>

#include "fernlauf.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using test::datei_schreiben;
using test::details_von;
using test::Fernlauf;
using test::ticks_aus_unix;
using test::zeit_setzen;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1600000000;

TEST(FernSichern, MirrorsThenLeavesUnchangedFilesAloneAndUploadsTheLog) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.q / "sub" / "b.txt", "BB");
  fs::create_directories(l.q / "leer");
  l.profil.inkrementell = true;
  l.profil.pruefen = true;

  auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << (e.meldung ? meldung_als_json(*e.meldung).dump() : "");
  EXPECT_EQ(e.summen, (Summen{2, 0, 0, 0, 0, 3, 3}));
  EXPECT_EQ(l.s->dateien.at("Sicherung/q/a.txt").inhalt, "A");
  EXPECT_EQ(l.s->dateien.at("Sicherung/q/sub/b.txt").inhalt, "BB");
  EXPECT_TRUE(l.s->ordner.contains("Sicherung/q/leer"));
  EXPECT_EQ(l.s->aufrufe["verbindung_pruefen"], 1);  // once after opening, never again without a failure
  ASSERT_FALSE(l.b.fortschritte.empty());
  EXPECT_EQ(l.b.fortschritte.front().phase, Phase::zaehlen);
  // The text log copy, written in place in the remote base.
  ASSERT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));
  EXPECT_NE(l.s->dateien.at("Sicherung/KOR_VANE.LOG").inhalt.find("a.txt"), std::string::npos);

  // The server's clock is ahead of the local files: nothing is uploaded again.
  l.s->hochgeladen.clear();
  e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(e.summen.unveraendert, 2U);
  EXPECT_TRUE(l.s->hochgeladen.empty());
}

TEST(FernSichern, IncrementalRuleInWholeSecondsOneWay) {
  ErfassteDatei d{"/q/a", "q/a", 5, ticks_aus_unix(T, 9'999'999), std::nullopt};
  const auto fern = [](std::uint64_t groesse, std::optional<plattform::Dateizeit> zeit, bool ordner = false) {
    return Fernmetadaten{groesse, zeit, ordner};
  };
  EXPECT_TRUE(fern_unveraendert(d, fern(5, ticks_aus_unix(T))));          // same second, fraction dropped
  EXPECT_FALSE(fern_unveraendert(d, fern(5, ticks_aus_unix(T - 1))));     // local one second later
  EXPECT_TRUE(fern_unveraendert(d, fern(5, ticks_aus_unix(T + 3600))));   // remote later
  EXPECT_FALSE(fern_unveraendert(d, fern(6, ticks_aus_unix(T))));         // size differs
  EXPECT_FALSE(fern_unveraendert(d, fern(5, std::nullopt)));              // storage without times
  EXPECT_FALSE(fern_unveraendert(d, fern(5, ticks_aus_unix(T), true)));   // a folder
  EXPECT_FALSE(fern_unveraendert(d, fern(5, 0)));                         // remote before 1970 counts as 0
  d.geaendert = 1000;                                                     // local before 1970: never newer
  EXPECT_TRUE(fern_unveraendert(d, fern(5, 0)));
  d.geaendert.reset();
  EXPECT_FALSE(fern_unveraendert(d, fern(5, ticks_aus_unix(T))));
}

TEST(FernSichern, ExistingFilesGoToTheOverwriteDecision) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "neu");
  zeit_setzen(l.q / "a.txt", T + 10);
  l.s->dateien["Sicherung/q/a.txt"] = {"alt", ticks_aus_unix(T)};
  l.profil.inkrementell = true;
  auto e = l.sichern(Ueberschreiben::nie);
  EXPECT_EQ(e.summen.vorhanden, 1U);
  EXPECT_EQ(l.s->dateien.at("Sicherung/q/a.txt").inhalt, "alt");

  // Without times every existing file is decided on, never "unchanged".
  l.s->ohne_zeit = true;
  l.s->dateien["Sicherung/q/a.txt"] = {"neu", ticks_aus_unix(T + 10)};
  e = l.sichern(Ueberschreiben::immer);
  EXPECT_EQ(e.summen.kopiert, 1U);
  EXPECT_EQ(e.summen.unveraendert, 0U);
}

TEST(FernSichern, VerificationCatchesASizeTheStorageDoesNotHold) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "nicht leer");
  l.profil.pruefen = true;
  l.s->groesse_null = true;
  const auto e = l.sichern();
  EXPECT_EQ(e.summen.fehler, 1U);
  const auto* d = l.b.buchung_von((l.q / "a.txt").string());
  ASSERT_TRUE(d && d->meldung);
  EXPECT_EQ(d->meldung->schluessel, "datei.groesse_weicht_ab");
}

TEST(FernSichern, AFailedFileIsBookedWhileTheStorageAnswersAndEndsTheRunOnceItIsLost) {
  Fernlauf l;
  for (const char* n : {"a", "b", "c", "d"}) datei_schreiben(l.q / n, n);
  l.s->stoerung = [&l](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "hochladen" && pfad.ends_with("/a")) return datei_fehler("upload refused");
    if (op == "hochladen" && pfad.ends_with("/c")) {
      l.s->erreichbar = false;  // the server goes away during this upload
      return datei_fehler("connection reset");
    }
    return std::nullopt;
  };
  const auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_EQ(details_von(e.meldung), "connection refused");  // the check's message, not the upload's
  // a failed and was booked, b went up, c ended the run unbooked, d was never tried.
  EXPECT_EQ(l.b.buchungen(), (std::vector<std::pair<Dateiergebnis, std::string>>{
                                 {Dateiergebnis::fehler, (l.q / "a").string()},
                                 {Dateiergebnis::kopiert, (l.q / "b").string()}}));
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/q/d"));
  EXPECT_EQ(l.s->aufrufe["hochladen"], 3);
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));  // no log copy after a failed run
}

TEST(FernSichern, OpeningAndScanFailuresAreFatal) {
  Fernlauf l;
  // Nothing to back up.
  fs::create_directories(l.q / "nur_ordner");
  datei_schreiben(l.q / "nur_ordner" / "x.tmp", "x");
  l.profil.filter = {"*.jpg"};
  l.profil.leere_ordner = false;
  auto e = l.sichern();
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.keine_dateien");

  // A storage that cannot be built, or does not answer after opening.
  l.profil.filter.clear();
  l.baufehler = ziel_nicht_erreichbar("no route");
  e = l.sichern();
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(details_von(e.meldung), "no route");
  l.baufehler.reset();
  l.richtig = "geheim";
  e = l.sichern();
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_TRUE(l.s->hochgeladen.empty());

  // A password-protected ZIP profile without the password: nothing is opened.
  l.richtig.reset();
  l.profil.komprimieren.aktiv = true;
  l.profil.komprimieren.passwort_gesetzt = true;
  const int vorher = l.gebaut;
  e = l.sichern(std::nullopt, "");
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.passwort_fehlt");
  EXPECT_EQ(l.gebaut, vorher);
}

TEST(FernSichern, ZipIsPackedInATemporaryFolderThatGoesOnEveryPath) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.q / "b.txt", "B");
  l.profil.komprimieren.aktiv = true;
  l.profil.komprimieren.archivname = " Archiv: 1 ";

  auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  ASSERT_TRUE(l.s->dateien.contains("Sicherung/Archiv_ 1.zip"));
  EXPECT_EQ(l.s->dateien.at("Sicherung/Archiv_ 1.zip").inhalt.substr(0, 2), "PK");
  EXPECT_TRUE(l.temp_reste().empty());

  // A failed upload is fatal, names the remote path, and leaves no local copy.
  l.s->stoerung = [](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "hochladen") return datei_fehler("disk quota exceeded");
    return std::nullopt;
  };
  e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  EXPECT_EQ(details_von(e.meldung), "Sicherung/Archiv_ 1.zip: disk quota exceeded");
  EXPECT_TRUE(l.temp_reste().empty());

  // An existing archive and mode "nie": every file is "vorhanden", nothing is packed or sent.
  l.s->stoerung = nullptr;
  l.s->hochgeladen.clear();
  e = l.sichern(Ueberschreiben::nie);
  EXPECT_EQ(e.summen.vorhanden, 2U);
  EXPECT_TRUE(l.s->hochgeladen.empty());

  // A temporary folder that does not exist.
  l.einstellungen.temp_verzeichnis = (l.t / "fehlt").string();
  e = l.sichern(Ueberschreiben::immer);
  ASSERT_TRUE(e.meldung);
  EXPECT_EQ(e.meldung->schluessel, "fehler.temp_ungueltig");
  EXPECT_EQ(e.meldung->werte.at("pfad"), (l.t / "fehlt").string());
}

TEST(FernSichern, ZipWithNothingPackedKeepsTheRemoteArchive) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  l.profil.komprimieren.aktiv = true;
  l.s->dateien["Sicherung/Fotos.zip"] = {"ALT", ticks_aus_unix(T)};
  // The file goes between the scan and its packing: while the question
  // about the archive in the target is asked (files are opened ahead of
  // their turn once packing runs).
  l.b.bei_rueckfrage = [&l] { fs::remove(l.q / "a.txt"); };
  const auto e = l.sichern(Ueberschreiben::fragen);
  EXPECT_EQ(e.summen.fehler, 1U);
  EXPECT_EQ(l.s->dateien.at("Sicherung/Fotos.zip").inhalt, "ALT");
  EXPECT_TRUE(l.temp_reste().empty());
}

TEST(FernSichern, DeletesWhatTheSourcesNoLongerHold) {
  Fernlauf l;
  datei_schreiben(l.q / "bleibt.txt", "B");
  fs::create_directories(l.q / "jetzt_ordner");
  datei_schreiben(l.q / "jetzt_datei", "D");
  l.profil.loeschen_im_ziel = true;
  l.s->dateien["Sicherung/q/weg.txt"] = {"W", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/alt/x"] = {"X", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/alt/tief/y"] = {"Y", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/jetzt_ordner"] = {"war eine Datei", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/jetzt_datei/z"] = {"war ein Ordner", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/anderes/frei"] = {"nicht von uns", ticks_aus_unix(T)};
  // A name that could lead elsewhere is never compared or deleted.
  l.s->untergeschoben["Sicherung/q"] = {{"..", 0, std::nullopt, true}};

  const auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  auto geloescht = l.b.gebucht(Dateiergebnis::geloescht);
  std::sort(geloescht.begin(), geloescht.end());
  EXPECT_EQ(geloescht, (std::vector<std::string>{"Sicherung/q/alt/tief/y", "Sicherung/q/alt/x",
                                                 "Sicherung/q/weg.txt"}));
  EXPECT_FALSE(l.s->ist_ordner("Sicherung/q/alt"));
  // Kind changed on one side: left alone.
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/jetzt_ordner"));
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/jetzt_datei/z"));
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/anderes/frei"));
}

// A folder that names more subfolders than the deletion notes at a time
// (70,000 of 250 bytes): it visits those it noted, lists the folder again
// and goes on behind them; every item is deleted once and every file booked
// once.
TEST(FernSichern, DeletionGoesOnBehindTheSubfoldersItNoted) {
  Fernlauf l;
  datei_schreiben(l.q / "bleibt.txt", "B");
  l.profil.loeschen_im_ziel = true;
  std::vector<Ferneintrag> viele;
  for (int i = 0; i < 70000; ++i)
    viele.push_back(Ferneintrag{fmt::format("{:05d}{}", i, std::string(245, 'n')), 0, std::nullopt, true});
  const std::string erster = "Sicherung/q/" + viele.front().name, letzter = "Sicherung/q/" + viele.back().name;
  l.s->untergeschoben["Sicherung/q"] = std::move(viele);
  // Before the folders, behind them, and in a folder behind them.
  l.s->dateien["Sicherung/q/0.txt"] = {"0", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/zz.txt"] = {"Z", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/zz/tief.txt"] = {"T", ticks_aus_unix(T)};
  std::map<std::string, int> entfernt;
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "loeschen") ++entfernt[pfad];
    return std::nullopt;
  };

  const auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  auto geloescht = l.b.gebucht(Dateiergebnis::geloescht);
  std::sort(geloescht.begin(), geloescht.end());
  EXPECT_EQ(geloescht, (std::vector<std::string>{"Sicherung/q/0.txt", "Sicherung/q/zz.txt", "Sicherung/q/zz/tief.txt"}));
  EXPECT_EQ(entfernt.size(), 70004U);
  EXPECT_TRUE(std::ranges::all_of(entfernt, [](const auto& p) { return p.second == 1; }));
  EXPECT_TRUE(entfernt.contains(erster) && entfernt.contains(letzter) && entfernt.contains("Sicherung/q/zz"));
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/bleibt.txt"));
}

TEST(FernSichern, DeletionStopsAtThePathLimitOfEndlessNesting) {
  Fernlauf l;
  // A source in a long path keeps the walk short.
  fs::path q = l.t / "lang";
  while (q.native().size() < 3500) q /= std::string(250, 'n');
  q /= "q";
  datei_schreiben(q / "a.txt", "A");
  l.profil.quellen = {q.string()};
  l.profil.loeschen_im_ziel = true;
  // Every remote folder below the source holds a folder "d", which the source does not have.
  l.s->endlos = "Sicherung/q";
  const auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/a.txt"));
  const auto fehler = l.b.gebucht(Dateiergebnis::fehler);
  ASSERT_EQ(fehler.size(), 1U);
  EXPECT_TRUE(fehler[0].starts_with("Sicherung/q/d/d/d/"));
  EXPECT_EQ(l.b.buchung_von(fehler[0])->meldung->schluessel, "datei.pfad_zu_lang");
  // Each level is listed to be emptied, and once more by the stand-in's own folder deletion.
  EXPECT_LT(l.s->aufrufe["auflisten"], 600);
}

TEST(FernSichern, NamesThatAreNotUtf8GoAsBytesOrNotAtAll) {
  const std::string e9 = "caf\xe9.txt", e8 = "caf\xe8.txt", ordner = "ordner\xfe", leer = "leer\xff";
  const std::string ersatz = "\xEF\xBF\xBD";  // U+FFFD
  const auto anlegen = [&](Fernlauf& l) {
    datei_schreiben(l.q / "gut.txt", "G");
    datei_schreiben(l.q / e9, "E9");
    datei_schreiben(l.q / e8, "E8");
    datei_schreiben(l.q / ordner / "x.txt", "X");
    fs::create_directories(l.q / leer);
    l.profil.loeschen_im_ziel = true;
    l.profil.inkrementell = true;
    l.s->dateien["Sicherung/q/weg.txt"] = {"W", ticks_aus_unix(T)};
  };
  const auto namen = [](const Fernlauf& l) {
    std::set<std::string> n;
    for (const auto& [p, d] : l.s->dateien)
      if (p.starts_with("Sicherung/q/")) n.insert(p.substr(12));
    return n;
  };

  {
    SCOPED_TRACE("a storage that keeps names as text");
    Fernlauf l;
    anlegen(l);
    // Copies an older run left under the lossy forms.
    l.s->dateien["Sicherung/q/caf" + ersatz + ".txt"] = {"ALT", ticks_aus_unix(T)};
    l.s->dateien["Sicherung/q/ordner" + ersatz + "/x.txt"] = {"ALTX", ticks_aus_unix(T)};
    const auto e = l.sichern();
    EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
    EXPECT_EQ(e.summen.kopiert, 1U);
    EXPECT_EQ(e.summen.fehler, 3U);
    for (const fs::path& p : {l.q / e9, l.q / e8, l.q / ordner / "x.txt"}) {
      const auto* d = l.b.buchung_von(text::pfad_text(p));
      ASSERT_TRUE(d && d->meldung) << text::pfad_text(p);
      EXPECT_EQ(d->meldung->schluessel, "datei.name_nicht_speicherbar");
    }
    // Nothing under another name; the older copies stay, what is gone goes.
    EXPECT_EQ(l.s->hochgeladen, std::vector<std::string>{"Sicherung/q/gut.txt"});
    EXPECT_TRUE(l.s->ordner.empty());
    EXPECT_EQ(namen(l), (std::set<std::string>{"caf" + ersatz + ".txt", "gut.txt", "ordner" + ersatz + "/x.txt"}));
    EXPECT_EQ(l.b.gebucht(Dateiergebnis::geloescht), std::vector<std::string>{"Sicherung/q/weg.txt"});
  }
  {
    SCOPED_TRACE("a storage that keeps names as bytes");
    Fernlauf l;
    anlegen(l);
    l.s->als_bytes = true;
    auto e = l.sichern();
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(e.summen.kopiert, 4U);
    EXPECT_EQ(namen(l), (std::set<std::string>{e8, e9, "gut.txt", ordner + "/x.txt"}));
    EXPECT_EQ(l.s->dateien.at("Sicherung/q/" + e9).inhalt, "E9");
    EXPECT_EQ(l.s->dateien.at("Sicherung/q/" + e8).inhalt, "E8");
    EXPECT_EQ(l.s->ordner, std::set<std::string>{"Sicherung/q/" + leer});
    // Again: every copy is found under its own name, nothing is deleted.
    e = l.sichern();
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(e.summen.unveraendert, 4U);
    EXPECT_EQ(e.summen.geloescht, 0U);
    // And back, byte for byte.
    const fs::path nach = l.t / "rueck";
    e = l.wiederherstellen(nach, Ueberschreiben::immer);
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(test::datei_lesen(nach / "q" / e9), "E9");
    EXPECT_EQ(test::datei_lesen(nach / "q" / e8), "E8");
    EXPECT_EQ(test::datei_lesen(nach / "q" / ordner / "x.txt"), "X");
    EXPECT_TRUE(fs::is_directory(nach / "q" / leer));
  }
}

TEST(FernSichern, NoTwoFilesOfARunShareARemoteName) {
  Fernlauf l;
  datei_schreiben(l.q / "Bild.JPG", "1");
  datei_schreiben(l.q / "bild.jpg", "2");
  datei_schreiben(l.q / "\u00c4.txt", "3");  // Ä
  datei_schreiben(l.q / "\u00e4.txt", "4");  // ä
  datei_schreiben(l.q / "Fotos" / "a.jpg", "5");
  l.profil.loeschen_im_ziel = true;
  // Copies in another case, as a storage that does not tell case apart keeps them.
  l.s->dateien["Sicherung/q/BILD.jpg"] = {"alt", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/fotos/a.jpg"] = {"alt", ticks_aus_unix(T)};
  l.s->dateien["Sicherung/q/fotos/weg.jpg"] = {"alt", ticks_aus_unix(T)};
  l.s->gross_klein = true;
  auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_EQ(e.summen.kopiert, 3U);
  EXPECT_EQ(e.summen.fehler, 2U);
  EXPECT_EQ(l.s->hochgeladen,
            (std::vector<std::string>{"Sicherung/q/Bild.JPG", "Sicherung/q/Fotos/a.jpg", "Sicherung/q/\u00c4.txt"}));
  for (const auto& [zweite, erste] : {std::pair{"bild.jpg", "Bild.JPG"}, std::pair{"\u00e4.txt", "\u00c4.txt"}}) {
    const auto* d = l.b.buchung_von((l.q / zweite).string());
    ASSERT_TRUE(d && d->meldung) << zweite;
    EXPECT_EQ(*d->meldung, Meldung::neu("datei.name_doppelt_im_ziel").mit("pfad", (l.q / erste).string()));
  }
  // A copy whose name differs only in case is a local file's copy: kept, and
  // its folder compared as that local folder.
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::geloescht), std::vector<std::string>{"Sicherung/q/fotos/weg.jpg"});
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/BILD.jpg"));
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/fotos/a.jpg"));

  // A storage that tells case apart takes every file, and the copies in
  // another case are no one's.
  l.s->gross_klein = false;
  l.s->hochgeladen.clear();
  e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.s->hochgeladen.size(), 5U);
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/q/BILD.jpg"));
  EXPECT_FALSE(l.s->dateien.contains("Sicherung/q/fotos/a.jpg"));
}

TEST(FernSichern, NothingIsDeletedWhenNotOneFileWentUp) {
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  l.profil.loeschen_im_ziel = true;
  l.s->dateien["Sicherung/q/alt.txt"] = {"ALT", ticks_aus_unix(T)};
  l.s->stoerung = [](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "hochladen") return datei_fehler("cannot read source");
    return std::nullopt;
  };
  const auto e = l.sichern();
  EXPECT_EQ(e.summen.fehler, 1U);
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/alt.txt"));
}

TEST(FernSichern, CancelStopsBeforeTheNextFileAndSkipsTheDeletion) {
  Fernlauf l;
  datei_schreiben(l.q / "a", "a");
  datei_schreiben(l.q / "b", "b");
  l.profil.loeschen_im_ziel = true;
  l.s->dateien["Sicherung/q/alt"] = {"ALT", ticks_aus_unix(T)};
  l.b.vor_datei = [](std::size_t n) { return n == 1; };
  const auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::abgebrochen);
  EXPECT_EQ(l.s->hochgeladen, std::vector<std::string>{"Sicherung/q/a"});
  EXPECT_TRUE(l.s->dateien.contains("Sicherung/q/alt"));
}

}  // namespace
}  // namespace korvane
