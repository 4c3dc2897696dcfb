// The backup run on real folders: what is copied, skipped, asked and booked,
// the outcome, the end entry, the profile write-back and the log copy.

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "../kopie/einhaengen.hpp"
#include "testlauf.hpp"

namespace korvane {
namespace {

using test::Beobachter;
using test::datei_lesen;
using test::datei_schreiben;
using test::ende_von;
using test::Testlauf;
using test::teildateien;
using test::zeit_setzen;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1600000000;

bool ist_rfc3339_utc(const std::optional<std::string>& zeit) {
  static const std::regex muster(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)");
  return zeit && std::regex_match(*zeit, muster);
}

std::string s(const fs::path& p) { return p.string(); }

// A link left at the part-file name of the log copy is removed as a link,
// never followed, and the copy is written.
TEST(Sicherung, LogkopieTrotzVerknuepfungAmTeildateinamen) {
  Testlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.t / "draussen", "unberuehrt");
  fs::create_symlink(l.t / "draussen", l.z / "KOR_VANE.LOG.korvane-teil");
  ASSERT_EQ(l.laufen().ergebnis, Ergebnis::erfolg);
  EXPECT_NE(datei_lesen(l.z / "KOR_VANE.LOG").find("a.txt"), std::string::npos);
  EXPECT_EQ(datei_lesen(l.t / "draussen"), "unberuehrt");
  EXPECT_TRUE(teildateien(l.z).empty());
  // A link to nowhere as well.
  fs::create_symlink(l.t / "nirgends", l.z / "KOR_VANE.LOG.korvane-teil");
  fs::remove(l.z / "KOR_VANE.LOG");
  ASSERT_EQ(l.laufen().ergebnis, Ergebnis::erfolg);
  EXPECT_TRUE(fs::is_regular_file(l.z / "KOR_VANE.LOG"));
  EXPECT_FALSE(fs::exists(l.t / "nirgends"));
  EXPECT_TRUE(teildateien(l.z).empty());
}

// A target that does not tell case apart (here FAT): a file whose name
// differs only in case from the source's is the same file there, for the
// overwrite policy as for the incremental rule.
TEST(Sicherung, ZielOhneGrossUndKleinschreibung) {
  Testlauf l;
  const fs::path fat = l.t / "fat";
  auto mount = test::Einhaengung::fat(l.t / "fat.img", fat);
  if (!mount.ok()) GTEST_SKIP() << mount.grund();
  l.profil.ziel.pfad = fat.string();
  l.speichern();
  datei_schreiben(l.q / "bericht.txt", "neu");
  zeit_setzen(l.q / "bericht.txt", T);
  datei_schreiben(fat / "q" / "Bericht.txt", "alt");

  auto e = l.laufen(Ueberschreiben::nie);
  EXPECT_EQ(e.summen.vorhanden, 1u);
  EXPECT_EQ(e.summen.kopiert, 0u);
  EXPECT_EQ(datei_lesen(fat / "q" / "Bericht.txt"), "alt");

  l.profil.ueberschreiben = Ueberschreiben::fragen;
  l.b.antworten = {Antwort::nein};
  e = l.laufen();
  EXPECT_EQ(l.b.fragen.size(), 1u);
  EXPECT_EQ(datei_lesen(fat / "q" / "Bericht.txt"), "alt");

  // (The incremental rule takes the same lookup; fusefat keeps no
  // last-write time set on a file, so it is not shown here.)
}

TEST(Sicherung, SpiegeltDenBaumUndProtokolliertJedeDatei) {
  Testlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.q / "sub" / "b.txt", "BB");
  datei_schreiben(l.q / "sub" / "tief" / "c.txt", "CCC");
  fs::create_directories(l.q / "leer");
  zeit_setzen(l.q / "a.txt", T, 500);
  ::chmod((l.q / "sub" / "b.txt").c_str(), 0600);
  l.profil.pruefen = true;

  const auto e = l.laufen();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_FALSE(e.meldung);
  EXPECT_EQ(e.profil_id, "p1");
  // Folders: q/leer, q/sub/tief, q/sub, q.
  EXPECT_EQ(e.summen, (Summen{3, 0, 0, 0, 0, 4, 6}));

  const fs::path k = l.z / "q";
  EXPECT_EQ(datei_lesen(k / "a.txt"), "A");
  EXPECT_EQ(datei_lesen(k / "sub" / "b.txt"), "BB");
  EXPECT_EQ(datei_lesen(k / "sub" / "tief" / "c.txt"), "CCC");
  EXPECT_TRUE(fs::is_directory(k / "leer"));
  struct stat st {};
  ASSERT_EQ(::stat((k / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, T);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500);
  ASSERT_EQ(::stat((k / "sub" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(teildateien(l.z).empty());
  for (const auto& eintrag : fs::directory_iterator(l.z))
    EXPECT_FALSE(eintrag.path().filename().string().starts_with(".korvane-probe-")) << eintrag.path();

  // The log: start, every file in scan order, end; the observer saw the same.
  ASSERT_TRUE(e.protokoll);
  const auto log = protokoll_lesen(*e.protokoll);
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, l.b.eintraege);
  ASSERT_EQ(log->size(), 5u);
  const auto* start = log->front().als<Eintrag::Start>();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->profil, (Profilangabe{"p1", "Fotos"}));
  EXPECT_EQ(start->version, "2.0.0");
  EXPECT_EQ(start->vorgang, Vorgang::sicherung);
  EXPECT_EQ(l.b.buchungen(), (std::vector<std::pair<Dateiergebnis, std::string>>{
                                 {Dateiergebnis::kopiert, s(l.q / "a.txt")},
                                 {Dateiergebnis::kopiert, s(l.q / "sub" / "b.txt")},
                                 {Dateiergebnis::kopiert, s(l.q / "sub" / "tief" / "c.txt")}}));
  EXPECT_EQ(l.b.buchung_von(s(l.q / "sub" / "b.txt"))->bytes, 2u);
  const auto* ende = ende_von(*log);
  ASSERT_TRUE(ende);
  EXPECT_EQ(ende->ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(ende->summen, e.summen);
  EXPECT_FALSE(ende->meldung);

  // The phase opens with a forced report at zero and closes with the totals.
  ASSERT_GE(l.b.fortschritte.size(), 2u);
  const auto& erste = l.b.fortschritte.front();
  EXPECT_EQ(erste.profil_id, "p1");
  EXPECT_EQ(erste.phase, Phase::zaehlen);
  EXPECT_EQ(erste.datei, "");
  EXPECT_EQ(erste.dateien_gesamt + erste.bytes_gesamt + erste.dateien_fertig + erste.bytes_fertig, 0u);
  const auto& letzte = l.b.fortschritte.back();
  EXPECT_EQ(letzte.phase, Phase::kopieren);
  EXPECT_EQ(letzte.datei, "");
  EXPECT_EQ(letzte.dateien_fertig, 3u);
  EXPECT_EQ(letzte.dateien_gesamt, 3u);
  EXPECT_EQ(letzte.bytes_fertig, 6u);
  EXPECT_EQ(letzte.bytes_gesamt, 6u);

  EXPECT_FALSE(datei_lesen(l.z / "KOR_VANE.LOG").empty());
  const auto p = l.gespeichert();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->letztes_ergebnis, "erfolg");
  EXPECT_TRUE(ist_rfc3339_utc(p->letzte_sicherung)) << p->letzte_sicherung.value_or("-");
  EXPECT_EQ(l.profil.letztes_ergebnis, "erfolg");
  EXPECT_EQ(l.profil.letzte_sicherung, p->letzte_sicherung);

  // Unchanged rerun with the incremental rule: nothing is copied.
  l.profil.inkrementell = true;
  const auto zweiter = l.laufen();
  EXPECT_EQ(zweiter.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(zweiter.summen, (Summen{0, 3, 0, 0, 0, 4, 0}));
}

// The checks before anything is copied, each in its turn: the profile breaks
// every rule at first, and each step mends the rule whose message came.
TEST(Sicherung, PruefungenInIhrerReihenfolge) {
  Testlauf l;
  fs::create_directories(l.t / "q1" / "a");
  fs::create_directories(l.t / "q2" / "a");
  fs::remove(l.z);
  l.profil.ziel.art = "sftp";
  l.profil.schema = 2;
  l.profil.quellen = {"relativ"};
  l.profil.ziel.pfad = "relativ/ziel";
  l.profil.komprimieren.aktiv = true;
  l.profil.komprimieren.passwort_gesetzt = true;
  l.profil.leere_ordner = false;
  l.einstellungen.temp_verzeichnis = s(l.z) + "/";
  l.b.sonst = Antwort::nein;
  std::optional<std::string> passwort;

  struct Schritt {
    std::function<void()> vorher;
    Meldung erwartet;
  };
  const std::vector<Schritt> schritte = {
      // A remote target is validated by the remote run, with the same checks first.
      {[] {}, Meldung::neu("fehler.profil_zu_neu").mit("profil", "Fotos")},
      {[&] { l.profil.ziel.art = "ordner"; }, Meldung::neu("fehler.profil_zu_neu").mit("profil", "Fotos")},
      {[&] { l.profil.schema = 1; }, Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", "relativ")},
      {[&] { l.profil.quellen = {}; }, Meldung::neu("fehler.keine_auswahl")},
      {[&] { l.profil.quellen = {s(l.t / "q1" / "a"), s(l.t / "q2" / "a")}; }, Meldung::neu("fehler.ziel_ungueltig")},
      {[&] { l.profil.ziel.pfad = s(l.t / "q1" / "a" / "ziel"); },
       Meldung::neu("fehler.ziel_in_quelle").mit("pfad", s(l.t / "q1" / "a" / "ziel"))},
      {[&] { l.profil.ziel.pfad = s(l.z); }, Meldung::neu("fehler.ablage_namensgleich").mit("name", "a")},
      {[&] { l.profil.ziel.ablage = Ablage::voller_pfad; }, Meldung::neu("fehler.temp_gleich_ziel").mit("pfad", s(l.z))},
      {[&] { l.einstellungen.temp_verzeichnis.reset(); }, Meldung::neu("fehler.ziel_fehlt").mit("pfad", s(l.z))},
      {[&] { l.b.antworten = {Antwort::ja_alle}; }, Meldung::neu("fehler.ziel_fehlt").mit("pfad", s(l.z))},
      {[&] {
         datei_schreiben(l.z, "eine Datei");
         l.b.antworten = {Antwort::ja};
       },
       Meldung::neu("fehler.ziel_nicht_beschreibbar").mit("pfad", s(l.z))},
      {[&] { fs::remove(l.z); }, Meldung::neu("fehler.passwort_fehlt").mit("profil", "Fotos")},
      {[&] { passwort = "geheim"; }, Meldung::neu("fehler.keine_dateien")},
  };
  for (std::size_t i = 0; i < schritte.size(); ++i) {
    SCOPED_TRACE(schritte[i].erwartet.schluessel + fmt::format(" (step {}", i) + ")");
    schritte[i].vorher();
    const auto e = l.laufen(std::nullopt, passwort);
    EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
    EXPECT_EQ(e.meldung, schritte[i].erwartet);
    ASSERT_FALSE(l.b.eintraege.empty());
    EXPECT_TRUE(l.b.eintraege.front().als<Eintrag::Start>());
    const auto* ende = ende_von(l.b.eintraege);
    ASSERT_TRUE(ende);
    EXPECT_EQ(ende->meldung, schritte[i].erwartet);
    EXPECT_EQ(l.profil.letztes_ergebnis, "fehlgeschlagen");
    EXPECT_FALSE(l.gespeichert()->letzte_sicherung);
    EXPECT_FALSE(fs::exists(l.z / "KOR_VANE.LOG"));
    if (schritte[i].erwartet.schluessel == "fehler.ziel_fehlt") {
      ASSERT_EQ(l.b.fragen.size(), 1u);
      EXPECT_EQ(l.b.fragen[0].art, Rueckfrageart::ziel_anlegen);
      EXPECT_EQ(l.b.fragen[0].pfad, s(l.z));
    }
  }

  // Everything mended: the archive, then the mirror.
  l.profil.leere_ordner = true;
  auto e = l.laufen(std::nullopt, passwort);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_TRUE(fs::is_regular_file(l.z / "Fotos.zip"));
  l.profil.komprimieren.aktiv = false;
  e = l.laufen(std::nullopt, passwort);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_TRUE(fs::is_directory(l.z / l.t.pfad().relative_path() / "q1" / "a"));
}

TEST(Sicherung, SchreibgeschuetztesZielVorDerErstenDatei) {
  Testlauf l;
  datei_schreiben(l.q / "a", "a");
  auto e = test::Einhaengung::tmpfs(l.z, "size=1m,ro");
  if (!e.ok()) GTEST_SKIP() << e.grund();
  const auto r = l.laufen();
  EXPECT_EQ(r.meldung, Meldung::neu("fehler.ziel_nicht_beschreibbar").mit("pfad", s(l.z)));
  EXPECT_TRUE(l.b.buchungen().empty());
}

TEST(Sicherung, VerknuepfungenUndSonderdateienWerdenAusgelassen) {
  Testlauf l;
  datei_schreiben(l.t / "aussen" / "x", "x");
  fs::create_symlink(l.t / "aussen" / "x", l.q / "l");
  fs::create_directory_symlink(l.t / "aussen", l.q / "lo");
  ASSERT_EQ(::mkfifo((l.q / "fifo").c_str(), 0644), 0);
  fs::create_directory_symlink(l.t / "aussen", l.t / "quelllink");
  l.profil.quellen = {s(l.q), s(l.t / "quelllink")};

  const Meldung verknuepfung = Meldung::neu("datei.verknuepfung");
  auto e = l.laufen();
  EXPECT_EQ(e.meldung, Meldung::neu("fehler.keine_dateien"));
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::ausgelassen),
            (std::vector<std::string>{s(l.q / "fifo"), s(l.q / "l"), s(l.q / "lo"), s(l.t / "quelllink")}));
  EXPECT_EQ(l.b.buchung_von(s(l.q / "fifo"))->meldung, verknuepfung);
  EXPECT_EQ(l.b.buchung_von(s(l.t / "quelllink"))->meldung, verknuepfung);

  // Left out is no error.
  datei_schreiben(l.q / "echt", "echt");
  e = l.laufen();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(e.summen.kopiert, 1u);
  EXPECT_EQ(e.summen.fehler, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.z / "q" / "l")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(l.z / "q" / "fifo")));

  // A selected source that does not exist is an error of its own.
  l.profil.quellen.push_back(s(l.t / "fehlt"));
  e = l.laufen();
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::fehler), (std::vector<std::string>{s(l.t / "fehlt")}));
  EXPECT_EQ(l.b.buchung_von(s(l.t / "fehlt"))->meldung, Meldung::neu("datei.quelle_fehlt"));
}

// Run as an unprivileged user: root reads every folder.
TEST(Sicherung, UnlesbarerOrdnerVerhindertLoeschenUnterSeinerQuelle) {
  Testlauf l;
  datei_schreiben(l.q / "ok.txt", "ok");
  datei_schreiben(l.q / "geheim" / "x.txt", "x");
  datei_schreiben(l.z / "q" / "geheim" / "x.txt", "alte Kopie");
  datei_schreiben(l.z / "q" / "weg.txt", "ohne Quelle, bleibt trotzdem");
  l.profil.loeschen_im_ziel = true;
  l.speichern();
  const auto lauf = [&] {
    const Sprache sprache = Sprache::laden("en", std::nullopt, std::nullopt);
    auto sperre = l.daten.lauf_sperren();
    if (!sperre) return 100;
    const Laufoptionen o{std::nullopt, std::nullopt, l.daten, l.einstellungen, sprache, *sperre, std::nullopt};
    Beobachter b;
    return static_cast<int>(sicherung_ausfuehren(l.profil, o, b).ergebnis);
  };
  int code = -1;
  if (::geteuid() == 0) {
    // Root reads every folder: the run goes to user 65534, who owns the tree.
    ::chmod(l.t.pfad().c_str(), 0755);
    for (const auto& wurzel : {l.q, l.z, l.daten.pfad()}) {
      ::chown(wurzel.c_str(), test::NIEMAND, test::NIEMAND);
      for (const auto& e : fs::recursive_directory_iterator(wurzel))
        ::lchown(e.path().c_str(), test::NIEMAND, test::NIEMAND);
    }
    ::chmod((l.q / "geheim").c_str(), 0);
    code = test::als_niemand(lauf);
    if (code == -1) GTEST_SKIP() << "cannot run as user 65534 here";
  } else {
    ::chmod((l.q / "geheim").c_str(), 0);
    code = lauf();
  }
  EXPECT_EQ(code, static_cast<int>(Ergebnis::teilweise));

  std::vector<Eintrag> log;
  for (const auto& d : fs::directory_iterator(l.daten.protokollordner())) log = *protokoll_lesen(d.path());
  Beobachter gelesen;
  gelesen.eintraege = log;
  const auto* geheim = gelesen.buchung_von(s(l.q / "geheim"));
  ASSERT_TRUE(geheim);
  EXPECT_EQ(geheim->ergebnis, Dateiergebnis::fehler);
  EXPECT_EQ(geheim->meldung, Meldung::neu("datei.kein_zugriff"));
  EXPECT_EQ(gelesen.gebucht(Dateiergebnis::kopiert), (std::vector<std::string>{s(l.q / "ok.txt")}));
  EXPECT_TRUE(gelesen.gebucht(Dateiergebnis::geloescht).empty());
  EXPECT_TRUE(fs::exists(l.z / "q" / "weg.txt"));
  EXPECT_EQ(datei_lesen(l.z / "q" / "geheim" / "x.txt"), "alte Kopie");
}

TEST(Sicherung, InkrementellBeiZweiSekundenUndKnappDarueber) {
  Testlauf l;
  const fs::path k = l.z / "q";
  struct Fall {
    const char* name;
    std::function<void(const fs::path& quelle, const fs::path& ziel)> anlegen;
  };
  const auto datei = [](std::string inhalt, std::int64_t sek, long ns) {
    return [=](const fs::path&, const fs::path& ziel) {
      datei_schreiben(ziel, inhalt);
      zeit_setzen(ziel, sek, ns);
    };
  };
  const std::vector<Fall> faelle = {
      {"gleich_plus2", datei("12345", T + 2, 0)},
      {"gleich_minus2", datei("12345", T - 2, 0)},
      {"knapp_drueber", datei("12345", T + 2, 100)},
      {"groesse", datei("1234", T, 0)},
      // A link and a folder of the same size and time are no copy of the file.
      {"link",
       [](const fs::path& quelle, const fs::path& ziel) {
         fs::create_symlink(std::string(fs::file_size(quelle), 'z'), ziel);
         zeit_setzen(ziel, T, 0, true);
       }},
      {"ordner",
       [](const fs::path& quelle, const fs::path& ziel) {
         fs::create_directory(ziel);
         struct stat st {};
         ::lstat(ziel.c_str(), &st);
         datei_schreiben(quelle, std::string(static_cast<std::size_t>(st.st_size), 'o'));
         zeit_setzen(quelle, T);
         zeit_setzen(ziel, T);
       }},
      {"neu", [](const fs::path&, const fs::path&) {}},
  };
  fs::create_directories(k);
  for (const auto& f : faelle) {
    datei_schreiben(l.q / f.name, "12345");
    zeit_setzen(l.q / f.name, T);
    f.anlegen(l.q / f.name, k / f.name);
  }
  l.profil.inkrementell = true;
  l.profil.ueberschreiben = Ueberschreiben::fragen;
  l.b.sonst = Antwort::nein;

  const auto e = l.laufen();
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::unveraendert),
            (std::vector<std::string>{s(l.q / "gleich_minus2"), s(l.q / "gleich_plus2")}));
  std::vector<std::string> gefragt;
  for (const auto& f : l.b.fragen) {
    EXPECT_EQ(f.art, Rueckfrageart::ueberschreiben);
    EXPECT_FALSE(f.archiv);
    gefragt.push_back(f.pfad);
  }
  EXPECT_EQ(gefragt, (std::vector<std::string>{s(k / "groesse"), s(k / "knapp_drueber"), s(k / "link"),
                                               s(k / "ordner")}));
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::kopiert), (std::vector<std::string>{s(l.q / "neu")}));
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
}

mode_t modus(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Permission bits changed alone reach an incremental backup: the copy the
// rule keeps gets the source's bits in place, booked unchanged, and a
// restore brings them back.
TEST(Sicherung, RechteAllenAendernReichenInsZielUndZurueck) {
  Testlauf l;
  l.profil.inkrementell = true;
  datei_schreiben(l.q / "run.sh", "#!/bin/sh");
  datei_schreiben(l.q / "sub" / "notiz.txt", "n");
  ::chmod((l.q / "run.sh").c_str(), 0644);
  ::chmod((l.q / "sub" / "notiz.txt").c_str(), 0644);
  ASSERT_EQ(l.laufen().ergebnis, Ergebnis::erfolg);
  const fs::path kopie = l.z / "q" / "run.sh";
  struct stat vorher {};
  ASSERT_EQ(::lstat(kopie.c_str(), &vorher), 0);

  for (const mode_t m : {0600, 0755, 0640}) {
    SCOPED_TRACE(fmt::format("{:o}", m));
    ::chmod((l.q / "run.sh").c_str(), m);
    const auto e = l.laufen();
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(l.b.gebucht(Dateiergebnis::unveraendert),
              (std::vector<std::string>{s(l.q / "run.sh"), s(l.q / "sub" / "notiz.txt")}));
    EXPECT_EQ(modus(kopie), m);
    EXPECT_EQ(modus(l.z / "q" / "sub" / "notiz.txt"), 0644u);
  }
  // Not copied: the same file, with the same time.
  struct stat nachher {};
  ASSERT_EQ(::lstat(kopie.c_str(), &nachher), 0);
  EXPECT_EQ(nachher.st_ino, vorher.st_ino);
  EXPECT_EQ(nachher.st_mtim.tv_sec, vorher.st_mtim.tv_sec);
  // `nie` leaves what the target holds alone, its bits too.
  ::chmod((l.q / "run.sh").c_str(), 0700);
  EXPECT_EQ(l.laufen(Ueberschreiben::nie).ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(l.b.gebucht(Dateiergebnis::unveraendert).size(), 2u);
  EXPECT_EQ(modus(kopie), 0640u);
  ::chmod((l.q / "run.sh").c_str(), 0640);

  const auto r = l.wiederherstellen((l.t / "rueck").string());
  EXPECT_EQ(r.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(modus(l.t / "rueck" / "q" / "run.sh"), 0640u);
}

// A folder the run makes is no more open than its source folder, and so is
// a folder a restore makes; the owner keeps full access to fill it. The
// umask takes nothing away from what the source allows.
TEST(Sicherung, NeueOrdnerNehmenDieRechteIhrerQuelle) {
  const mode_t umask_vorher = ::umask(022);
  Testlauf l;
  struct Fall {
    const char* pfad;
    mode_t quelle, ziel;
  };
  const std::vector<Fall> faelle = {
      {"privat", 0700, 0700},
      {"privat/innen", 0750, 0750},
      {"gruppe", 0770, 0770},
      {"nur_lesen", 0555, 0755},
      {"leer", 0711, 0711},
  };
  l.profil.leere_ordner = true;
  for (const Fall& f : faelle) {
    fs::create_directories(l.q / f.pfad);
    if (std::string(f.pfad) != "leer") datei_schreiben(l.q / f.pfad / "x.txt", f.pfad);
  }
  // Deepest first: a folder that forbids writing is set after its content.
  for (auto it = faelle.rbegin(); it != faelle.rend(); ++it) ::chmod((l.q / it->pfad).c_str(), it->quelle);

  const auto e = l.laufen();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  for (const Fall& f : faelle) {
    EXPECT_EQ(modus(l.z / "q" / f.pfad), f.ziel) << f.pfad;
    if (std::string(f.pfad) != "leer") {
      EXPECT_EQ(datei_lesen(l.z / "q" / f.pfad / "x.txt"), f.pfad);
    }
  }
  const auto r = l.wiederherstellen((l.t / "rueck").string());
  EXPECT_EQ(r.ergebnis, Ergebnis::erfolg);
  for (const Fall& f : faelle) {
    EXPECT_EQ(modus(l.t / "rueck" / "q" / f.pfad), f.ziel) << f.pfad;
    if (std::string(f.pfad) != "leer") {
      EXPECT_EQ(datei_lesen(l.t / "rueck" / "q" / f.pfad / "x.txt"), f.pfad);
    }
  }
  ::chmod((l.q / "nur_lesen").c_str(), 0755);
  ::umask(umask_vorher);
}

// The last-write time goes into the copy and back to the nanosecond.
TEST(Sicherung, ZeitenBisAufDieNanosekunde) {
  Testlauf l;
  const std::vector<long> nanos = {987654321, 1, 99, 100, 999999999};
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    datei_schreiben(l.q / fmt::format("d{}", i), "x");
    zeit_setzen(l.q / fmt::format("d{}", i), T + 9, nanos[i]);
  }
  ASSERT_EQ(l.laufen().ergebnis, Ergebnis::erfolg);
  ASSERT_EQ(l.wiederherstellen((l.t / "rueck").string()).ergebnis, Ergebnis::erfolg);
  for (std::size_t i = 0; i < nanos.size(); ++i) {
    for (const fs::path& p : {l.z / "q" / fmt::format("d{}", i), l.t / "rueck" / "q" / fmt::format("d{}", i)}) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mtim.tv_sec, T + 9) << p;
      EXPECT_EQ(st.st_mtim.tv_nsec, nanos[i]) << p;
    }
  }
}

// Many folders, wide and deep, more than the copy loop looks at ahead: each
// file is judged by what the target holds at its own place. A source file
// named like a part file is judged after the file whose part file would
// carry that name was written, so it is copied like any other.
TEST(Sicherung, VieleOrdnerJedeDateiNachIhremZielstand) {
  Testlauf l;
  const fs::path k = l.z / "q";
  std::vector<std::string> unveraendert, kopiert;
  const auto anlegen = [&](const fs::path& relativ, int i) {
    const std::string inhalt = "inhalt " + relativ.string();
    datei_schreiben(l.q / relativ, inhalt);
    zeit_setzen(l.q / relativ, T);
    switch (i % 3) {
      case 0:  // the same in the target
        datei_schreiben(k / relativ, inhalt);
        zeit_setzen(k / relativ, T);
        unveraendert.push_back(s(l.q / relativ));
        break;
      case 1:  // an older copy of another size
        datei_schreiben(k / relativ, "alt");
        zeit_setzen(k / relativ, T - 100);
        kopiert.push_back(s(l.q / relativ));
        break;
      default:  // not in the target
        kopiert.push_back(s(l.q / relativ));
    }
  };
  int n = 0;
  for (int o = 0; o < 120; ++o)
    for (int d = 0; d < o % 4; ++d) anlegen(fs::path("breit") / (fmt::format("o{}", o)) / (fmt::format("d{}", d)), n++);
  fs::path tief = "tief";
  for (int e = 0; e < 45; ++e) {
    anlegen(tief / "a", n++);
    tief /= "e";
  }
  // Same content, size and time: a look at "a.korvane-teil" while "a" was
  // being written would have found a copy of it.
  for (const char* name : {"a", "a.korvane-teil"}) {
    datei_schreiben(l.q / "teil" / name, "gleich");
    zeit_setzen(l.q / "teil" / name, T);
    kopiert.push_back(s(l.q / "teil" / name));
  }
  l.profil.inkrementell = true;

  const auto e = l.laufen();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  auto gebucht_unveraendert = l.b.gebucht(Dateiergebnis::unveraendert);
  auto gebucht_kopiert = l.b.gebucht(Dateiergebnis::kopiert);
  for (auto* v : {&unveraendert, &kopiert, &gebucht_unveraendert, &gebucht_kopiert}) std::ranges::sort(*v);
  EXPECT_EQ(gebucht_unveraendert, unveraendert);
  EXPECT_EQ(gebucht_kopiert, kopiert);
  for (const std::string& q : kopiert)
    EXPECT_EQ(datei_lesen(k / fs::path(q).lexically_relative(l.q)), datei_lesen(q)) << q;
  EXPECT_TRUE(teildateien(l.z).size() == 1 && teildateien(l.z)[0] == k / "teil" / "a.korvane-teil");
}

TEST(Sicherung, Ueberschreibmodi) {
  using U = Ueberschreiben;
  using A = Antwort;
  struct Fall {
    const char* name;
    U profilmodus;
    std::optional<U> vorgabe;
    std::vector<A> antworten;
    const char* erwartet;  // per file a..d: K kopiert, V vorhanden, - not booked
    std::size_t fragen;
    Ergebnis ergebnis;
  };
  const Fall faelle[] = {
      {"immer", U::immer, std::nullopt, {}, "KKKK", 0, Ergebnis::erfolg},
      {"nie", U::nie, std::nullopt, {}, "VVVV", 0, Ergebnis::erfolg},
      {"fragen: ja, nein, ja_alle", U::fragen, std::nullopt, {A::ja, A::nein, A::ja_alle}, "KVKK", 3, Ergebnis::erfolg},
      {"fragen: nein_alle", U::fragen, std::nullopt, {A::nein_alle}, "VVVV", 1, Ergebnis::erfolg},
      {"fragen: ja, abbrechen", U::fragen, std::nullopt, {A::ja, A::abbrechen}, "K---", 2, Ergebnis::abgebrochen},
      {"the run's mode beats the profile's", U::immer, U::nie, {}, "VVVV", 0, Ergebnis::erfolg},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Testlauf l;
    for (const char* n : {"a", "b", "c", "d"}) {
      datei_schreiben(l.q / n, std::string("neu-") + n);
      datei_schreiben(l.z / "q" / n, std::string("alt-") + n);
    }
    l.profil.ueberschreiben = f.profilmodus;
    l.b.antworten = f.antworten;
    const auto e = l.laufen(f.vorgabe);
    EXPECT_EQ(e.ergebnis, f.ergebnis);
    EXPECT_EQ(l.b.fragen.size(), f.fragen);
    std::string ist;
    for (const char* n : {"a", "b", "c", "d"}) {
      const auto* d = l.b.buchung_von(s(l.q / n));
      const char c = !d ? '-' : d->ergebnis == Dateiergebnis::kopiert ? 'K' : d->ergebnis == Dateiergebnis::vorhanden ? 'V' : '?';
      ist += c;
      EXPECT_EQ(datei_lesen(l.z / "q" / n), std::string(c == 'K' ? "neu-" : "alt-") + n);
    }
    EXPECT_EQ(ist, f.erwartet);
  }
}

TEST(Sicherung, FehlgeschlagenePruefungBehaeltDieAlteKopie) {
  // The kernel reports size 0 for this file but it reads as text: it reads
  // differently from what it claims, as a file changed during the copy.
  if (!fs::is_regular_file("/proc/version")) GTEST_SKIP() << "no /proc/version here";
  Testlauf l;
  l.profil.quellen = {"/proc/version"};
  l.profil.pruefen = true;
  datei_schreiben(l.z / "version", "gute alte Kopie");
  const auto e = l.laufen();
  const auto* d = l.b.buchung_von("/proc/version");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ergebnis, Dateiergebnis::fehler);
  EXPECT_EQ(d->meldung, Meldung::neu("datei.pruefung_fehlgeschlagen"));
  EXPECT_EQ(datei_lesen(l.z / "version"), "gute alte Kopie");
  EXPECT_TRUE(teildateien(l.z).empty());
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
}

TEST(Sicherung, ErgebnisProfilUndProtokollkopie) {
  struct Fall {
    const char* name;
    std::function<void(Testlauf&)> vorbereiten;
    Ergebnis ergebnis;
  };
  // A copy fails here when a folder stands where the file goes.
  const auto versperrt = [](const fs::path& ziel) { datei_schreiben(ziel / "drin", "drin"); };
  const Fall faelle[] = {
      {"erfolg", [](Testlauf& l) { datei_schreiben(l.q / "f", "f"); }, Ergebnis::erfolg},
      // The source folder itself counts as done.
      {"teilweise",
       [&](Testlauf& l) {
         datei_schreiben(l.q / "f", "f");
         versperrt(l.z / "q" / "f");
       },
       Ergebnis::teilweise},
      {"fehlgeschlagen",
       [&](Testlauf& l) {
         datei_schreiben(l.t / "einzeln", "e");
         l.profil.quellen = {s(l.t / "einzeln")};
         versperrt(l.z / "einzeln");
       },
       Ergebnis::fehlgeschlagen},
      {"abgebrochen",
       [](Testlauf& l) {
         datei_schreiben(l.q / "f", "f");
         datei_schreiben(l.z / "q" / "waise", "bleibt: no deletion after a cancel");
         l.profil.loeschen_im_ziel = true;
         l.b.vor_datei = [](std::size_t) { return true; };
       },
       Ergebnis::abgebrochen},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Testlauf l;
    f.vorbereiten(l);
    const auto e = l.laufen();
    EXPECT_EQ(e.ergebnis, f.ergebnis);
    EXPECT_EQ(ende_von(l.b.eintraege)->ergebnis, f.ergebnis);
    const auto p = l.gespeichert();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->letztes_ergebnis, std::string(name_von(f.ergebnis)));
    const bool mit_zeit = f.ergebnis == Ergebnis::erfolg || f.ergebnis == Ergebnis::teilweise;
    EXPECT_EQ(p->letzte_sicherung.has_value(), mit_zeit);
    EXPECT_EQ(fs::exists(l.z / "KOR_VANE.LOG"), f.ergebnis != Ergebnis::fehlgeschlagen);
    if (f.ergebnis == Ergebnis::abgebrochen) {
      EXPECT_TRUE(fs::exists(l.z / "q" / "waise"));
      EXPECT_TRUE(l.b.buchungen().empty());
    }
  }
}

TEST(Sicherung, VollesZielEndetFatalOhneTeildatei) {
  Testlauf l;
  auto mount = test::Einhaengung::tmpfs(l.z, "size=1m");
  if (!mount.ok()) GTEST_SKIP() << mount.grund();
  datei_schreiben(l.q / "a", std::string(600 << 10, 'a'));
  datei_schreiben(l.q / "b", std::string(700 << 10, 'b'));
  datei_schreiben(l.q / "c", "klein");
  const auto e = l.laufen();
  const Meldung voll = Meldung::neu("fehler.ziel_voll").mit("pfad", s(l.z));
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  EXPECT_EQ(e.meldung, voll);
  EXPECT_EQ(ende_von(l.b.eintraege)->meldung, voll);
  EXPECT_EQ(l.b.buchungen(), (std::vector<std::pair<Dateiergebnis, std::string>>{{Dateiergebnis::kopiert, s(l.q / "a")}}));
  EXPECT_TRUE(teildateien(l.z).empty());
  EXPECT_FALSE(fs::exists(l.z / "q" / "b"));
  EXPECT_FALSE(fs::exists(l.z / "q" / "c"));
  EXPECT_FALSE(fs::exists(l.z / "KOR_VANE.LOG"));
}

TEST(Sicherung, VerlorenesZielWirdNichtNeuAngelegt) {
  const auto quellen_anlegen = [](Testlauf& l) {
    for (const char* n : {"a", "b", "c"}) datei_schreiben(l.q / n / "x", n);
  };
  const Meldung verloren_in = Meldung::neu("fehler.ziel_verloren");

  {
    SCOPED_TRACE("removed");
    Testlauf l;
    quellen_anlegen(l);
    l.b.vor_datei = [&](std::size_t n) {
      if (n == 1) fs::remove_all(l.z);
      return false;
    };
    const auto e = l.laufen();
    EXPECT_EQ(e.meldung, Meldung(verloren_in).mit("pfad", s(l.z)));
    EXPECT_FALSE(fs::exists(l.z));
    EXPECT_EQ(l.b.gebucht(Dateiergebnis::kopiert), (std::vector<std::string>{s(l.q / "a" / "x")}));
  }
  {
    SCOPED_TRACE("unmounted");
    Testlauf l;
    quellen_anlegen(l);
    auto mount = test::Einhaengung::tmpfs(l.z, "size=1m");
    if (!mount.ok()) GTEST_SKIP() << mount.grund();
    l.b.vor_datei = [&](std::size_t n) {
      if (n == 1) mount.loesen();
      return false;
    };
    const auto e = l.laufen();
    EXPECT_EQ(e.meldung, Meldung(verloren_in).mit("pfad", s(l.z)));
    // Nothing was written into the folder that was under the mount.
    EXPECT_TRUE(fs::is_empty(l.z));
  }
  {
    SCOPED_TRACE("unmounted while its folder is being written");
    Testlauf l;
    for (const char* n : {"x1", "x2", "x3"}) datei_schreiben(l.q / "a" / n, n);
    auto mount = test::Einhaengung::tmpfs(l.z, "size=1m");
    if (!mount.ok()) GTEST_SKIP() << mount.grund();
    l.b.vor_datei = [&](std::size_t n) {
      if (n == 1) mount.loesen();
      return false;
    };
    const auto e = l.laufen();
    EXPECT_EQ(e.meldung, Meldung(verloren_in).mit("pfad", s(l.z)));
    EXPECT_TRUE(fs::is_empty(l.z));
  }
}

TEST(Sicherung, NichtsGelungenNichtsGeloescht) {
  {
    SCOPED_TRACE("sources vanish during the run");
    Testlauf l;
    datei_schreiben(l.q / "a", "a");
    datei_schreiben(l.q / "b", "b");
    for (const char* n : {"a", "b", "c"}) datei_schreiben(l.z / "q" / n, "vorige Kopie");
    l.profil.loeschen_im_ziel = true;
    // As when a drive is unmounted: the folder stays, its files are gone.
    l.b.vor_datei = [&](std::size_t n) {
      if (n == 0) {
        fs::remove(l.q / "a");
        fs::remove(l.q / "b");
      }
      return false;
    };
    const auto e = l.laufen();
    EXPECT_EQ(e.summen.fehler, 2u);
    EXPECT_EQ(e.summen.geloescht, 0u);
    for (const char* n : {"a", "b", "c"}) EXPECT_EQ(datei_lesen(l.z / "q" / n), "vorige Kopie") << n;
  }
  {
    SCOPED_TRACE("a single failed file beside an empty source folder");
    Testlauf l;
    fs::create_directories(l.t / "leer");
    datei_schreiben(l.z / "leer" / "alt", "vorige Kopie");
    datei_schreiben(l.t / "einzeln", "e");
    datei_schreiben(l.z / "einzeln" / "drin", "a folder where the copy goes");
    l.profil.quellen = {s(l.t / "leer"), s(l.t / "einzeln")};
    l.profil.leere_ordner = false;
    l.profil.loeschen_im_ziel = true;
    const auto e = l.laufen();
    EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
    EXPECT_EQ(datei_lesen(l.z / "leer" / "alt"), "vorige Kopie");
  }
}

TEST(Sicherung, ProfilWirdFrischGelesenZurueckgeschrieben) {
  struct Fall {
    const char* name;
    std::function<void(Testlauf&)> waehrend;  // what happens to the file during the run
    std::function<void(Testlauf&, const std::optional<std::string>& vorher)> pruefen;
  };
  const Fall faelle[] = {
      {"edited by the graphical program",
       [](Testlauf& l) {
         auto text = datei_lesen(l.profilpfad());
         auto j = nlohmann::ordered_json::parse(text);
         j["name"] = "Umbenannt";
         j["filter"] = {"*.jpg"};
         j["unbekannt_neu"] = {{"x", 1}};
         j["id"] = "anderes";
         datei_schreiben(l.profilpfad(), j.dump());  // compact, not the normal form
       },
       [](Testlauf& l, const std::optional<std::string>&) {
         auto p = l.gespeichert();
         ASSERT_TRUE(p);
         EXPECT_EQ(p->letztes_ergebnis, "erfolg");
         EXPECT_TRUE(ist_rfc3339_utc(p->letzte_sicherung));
         Profil erwartet = l.profil;
         erwartet.name = "Umbenannt";
         erwartet.filter = {"*.jpg"};
         erwartet.zusatzfelder["unbekannt_neu"] = {{"x", 1}};
         erwartet.letzte_sicherung = p->letzte_sicherung;
         EXPECT_EQ(datei_lesen(l.profilpfad()), profil_als_json(erwartet));
       }},
      {"no longer a profile",
       [](Testlauf& l) { datei_schreiben(l.profilpfad(), "{ halb gespeichert"); },
       [](Testlauf& l, const std::optional<std::string>&) {
         EXPECT_EQ(datei_lesen(l.profilpfad()), "{ halb gespeichert");
       }},
      {"deleted", [](Testlauf& l) { fs::remove(l.profilpfad()); },
       [](Testlauf& l, const std::optional<std::string>&) { EXPECT_FALSE(fs::exists(l.profilpfad())); }},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    Testlauf l;
    datei_schreiben(l.q / "a", "a");
    l.b.vor_datei = [&](std::size_t) {
      f.waehrend(l);
      return false;
    };
    const auto vorher = datei_lesen(l.profilpfad());
    const auto e = l.laufen();
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(l.profil.letztes_ergebnis, "erfolg");
    f.pruefen(l, vorher);
  }
}

TEST(ProfilPruefen, ZaehltOhneZuKopieren) {
  Testlauf l;
  datei_schreiben(l.q / "a", "aaa");
  datei_schreiben(l.q / "s" / "b", "bb");
  l.profil.quellen.push_back(s(l.t / "fehlt"));  // not reported, left out of the totals
  EXPECT_EQ(profil_pruefen(l.profil, l.einstellungen), (Zaehler{2, 2, 5}));
  EXPECT_TRUE(fs::is_empty(l.z));

  Profil p = l.profil;
  p.ziel.pfad = s(l.t / "nirgends");
  EXPECT_EQ(profil_pruefen(p, l.einstellungen).error(),
            Meldung::neu("fehler.ziel_fehlt").mit("pfad", s(l.t / "nirgends")));
  EXPECT_FALSE(fs::exists(l.t / "nirgends"));

  p = l.profil;
  p.quellen = {s(l.t / "fehlt")};
  EXPECT_EQ(profil_pruefen(p, l.einstellungen).error(), Meldung::neu("fehler.keine_dateien"));
  p.quellen = {"relativ"};
  EXPECT_EQ(profil_pruefen(p, l.einstellungen).error().schluessel, "fehler.pfad_nicht_absolut");

  // Remote targets: their fields are checked, nothing is contacted.
  p = l.profil;
  p.ziel.art = "s3";
  EXPECT_EQ(profil_pruefen(p, l.einstellungen).error(),
            Meldung::neu("fehler.verbindung_unvollstaendig").mit("feld", "bucket"));
  p.ziel.art = "sftp";
  p.ziel.verbindung = {{"adresse", "nicht.erreichbar.invalid"}, {"benutzer", "u"}};
  p.ziel.pfad = "relativ ist hier egal";
  EXPECT_EQ(profil_pruefen(p, l.einstellungen), (Zaehler{2, 2, 5}));
  p.ziel.art = "ftp";
  EXPECT_EQ(profil_pruefen(p, l.einstellungen).error(), Meldung::neu("fehler.zielart_unbekannt").mit("art", "ftp"));
}

}  // namespace
}  // namespace korvane
