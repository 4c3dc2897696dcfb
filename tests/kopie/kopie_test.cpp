// Copying one file through its part file, verification, and how copy errors
// are classified.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "einhaengen.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/plattform/dateikopie.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/text.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::datei_lesen;
using test::datei_schreiben;
using test::TempOrdner;

Dateizeit ticks(std::int64_t sekunden, long nanos) {
  return plattform::TICKS_1601_BIS_1970 + static_cast<Dateizeit>(sekunden) * plattform::TICKS_PRO_SEKUNDE +
         static_cast<Dateizeit>(nanos / 100);
}

struct stat lstat_von(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Every part file left anywhere below `ordner`.
std::vector<fs::path> teildateien(const fs::path& ordner) {
  std::vector<fs::path> gefunden;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ordner, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().native().ends_with(TEILDATEI_ANHANG)) gefunden.push_back(it->path());
  return gefunden;
}

const OsFehler* os_fehler(const std::expected<void, Kopierfehler>& r) {
  return r ? nullptr : std::get_if<OsFehler>(&r.error());
}

std::string hex(const Pruefsumme& s) {
  static const char* ziffern = "0123456789abcdef";
  std::string t;
  for (auto b : s) {
    t += ziffern[b >> 4];
    t += ziffern[b & 15];
  }
  return t;
}

TEST(DateiKopieren, LegtFehlendeOrdnerAnUndUebernimmtZeitUndRechte) {
  // The copy reads the umask once per process: set it before the first copy.
  const mode_t vorher = ::umask(022);
  TempOrdner t;
  const fs::path quelle = t / "q.txt";
  datei_schreiben(quelle, "inhalt");
  ::chmod(quelle.c_str(), 0640);
  const fs::path wurzel = t / "ziel";
  fs::create_directory(wurzel);

  // A given time wins (100-ns precision).
  const fs::path ziel = wurzel / "a" / "b" / "q.txt";
  ASSERT_TRUE(datei_kopieren(quelle, ticks(1620000000, 123456700), ziel, false, wurzel));
  EXPECT_EQ(datei_lesen(ziel), "inhalt");
  const auto st = lstat_von(ziel);
  EXPECT_EQ(st.st_mtim.tv_sec, 1620000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456700);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Without a given time the source's own is kept, to the nanosecond.
  const timespec zeiten[2] = {{0, UTIME_OMIT}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, quelle.c_str(), zeiten, 0), 0);
  ::chmod(quelle.c_str(), 0404);
  const fs::path zweites = wurzel / "q2.txt";
  ASSERT_TRUE(datei_kopieren(quelle, std::nullopt, zweites, false, wurzel));
  const auto st2 = lstat_von(zweites);
  EXPECT_EQ(st2.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st2.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(st2.st_mode & 0777, 0404u);

  // Bits the umask would take away are set all the same.
  ::chmod(quelle.c_str(), 0666);
  ASSERT_TRUE(datei_kopieren(quelle, std::nullopt, wurzel / "q3.txt", false, wurzel));
  EXPECT_EQ(lstat_von(wurzel / "q3.txt").st_mode & 0777, 0666u);
  EXPECT_TRUE(teildateien(t.pfad()).empty());
  ::umask(vorher);
}

TEST(DateiKopieren, ErsetztAlteTeildateiUndBestehendesZiel) {
  TempOrdner t;
  datei_schreiben(t / "q", "neu");
  datei_schreiben(t / "z" / "x.korvane-teil", "Rest eines abgebrochenen Laufs, viel laenger");
  datei_schreiben(t / "z" / "x", "alte Fassung");
  ::chmod((t / "z" / "x").c_str(), 0444);  // read-only is no obstacle: the file is replaced, not written
  ASSERT_TRUE(datei_kopieren(t / "q", std::nullopt, t / "z" / "x", true, t / "z"));
  EXPECT_EQ(datei_lesen(t / "z" / "x"), "neu");
  EXPECT_TRUE(teildateien(t.pfad()).empty());
}

TEST(DateiKopieren, LiestUndSchreibtNurRegulaereDateien) {
  TempOrdner t;
  datei_schreiben(t / "echt", "echt");
  fs::create_symlink(t / "echt", t / "link");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
  fs::create_directory(t / "z");
  for (const char* name : {"link", "fifo"}) {
    // A FIFO must block neither the copy nor reading ahead.
    plattform::vorauslesen((t / name).string(), 4);
    const auto r = datei_kopieren(t / name, std::nullopt, t / "z" / name, false, t / "z");
    EXPECT_FALSE(r) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "z" / name))) << name;
  }

  // Whatever stands where the part file goes is replaced, never written
  // through: a link, a hard link to another file, a FIFO.
  datei_schreiben(t / "opfer", "bleibt");
  fs::create_symlink(t / "opfer", t / "z" / "x.korvane-teil");
  fs::create_hard_link(t / "opfer", t / "z" / "y.korvane-teil");
  ASSERT_EQ(::mkfifo((t / "z" / "f.korvane-teil").c_str(), 0644), 0);
  for (const char* name : {"x", "y", "f"}) {
    ASSERT_TRUE(datei_kopieren(t / "echt", std::nullopt, t / "z" / name, false, t / "z")) << name;
    EXPECT_EQ(datei_lesen(t / "z" / name), "echt");
  }
  EXPECT_EQ(datei_lesen(t / "opfer"), "bleibt");
  EXPECT_TRUE(teildateien(t.pfad()).empty());
}

TEST(DateiKopieren, FehlerBeimVerschiebenLassenKeineTeildatei) {
  TempOrdner t;
  datei_schreiben(t / "q", "neu");
  const fs::path wurzel = t / "z";

  // A folder in the way: the move fails, the folder stays as it was.
  datei_schreiben(wurzel / "ordner" / "drin", "drin");
  auto r = datei_kopieren(t / "q", std::nullopt, wurzel / "ordner", false, wurzel);
  ASSERT_TRUE(os_fehler(r));
  auto m = io_fehler_melden(*os_fehler(r), wurzel);
  EXPECT_FALSE(m.fatal);
  EXPECT_EQ(m.meldung.schluessel, "datei.fehler_unbekannt");
  EXPECT_EQ(datei_lesen(wurzel / "ordner" / "drin"), "drin");

  // A name longer than the file system allows: the part file (with a
  // shortened name) is written, the move fails.
  const std::string lang(256, 'x');
  r = datei_kopieren(t / "q", std::nullopt, wurzel / lang, false, wurzel);
  ASSERT_TRUE(os_fehler(r));
  m = io_fehler_melden(*os_fehler(r), wurzel);
  EXPECT_FALSE(m.fatal);
  EXPECT_EQ(m.meldung, Meldung::neu("datei.pfad_zu_lang"));
  EXPECT_TRUE(teildateien(t.pfad()).empty());

  // A name that fits, but not with the part file's ending, is copied.
  const std::string passt(250, 'x');
  EXPECT_TRUE(datei_kopieren(t / "q", std::nullopt, wurzel / passt, false, wurzel));
  EXPECT_EQ(datei_lesen(wurzel / passt), "neu");
  EXPECT_TRUE(teildateien(t.pfad()).empty());
}

// Two writers of one target (two runs from two data folders): each part file
// is created by its own writer, and a part file taken over by the other is
// never put in place: the file is an error and the previous copy stays.
TEST(Teildatei, UebernommeneTeildateiWirdNichtEingesetzt) {
  TempOrdner t;
  const fs::path ziel = t / "f.txt";
  const fs::path teil = t / "f.txt.korvane-teil";
  datei_schreiben(ziel, "vorher");
  datei_schreiben(t / "q1", "erster Lauf");
  datei_schreiben(t / "q2", "zweiter Lauf");

  auto erste = plattform::Dateikopie::quelle_oeffnen(t / "q1");
  auto zweite = plattform::Dateikopie::quelle_oeffnen(t / "q2");
  ASSERT_TRUE(erste && zweite);
  ASSERT_TRUE(erste->teil_anlegen(teil, 0644).has_value());
  ASSERT_TRUE(zweite->teil_anlegen(teil, 0644).has_value());  // takes the name over
  ASSERT_TRUE(erste->uebertragen(ticks(1600000000, 0)).has_value());
  ASSERT_TRUE(zweite->uebertragen(ticks(1600000000, 0)).has_value());

  EXPECT_FALSE(erste->einsetzen(ziel).has_value());
  EXPECT_EQ(datei_lesen(ziel), "vorher");
  erste->verwerfen();  // leaves the other writer's part file alone
  ASSERT_TRUE(fs::exists(teil));
  ASSERT_TRUE(zweite->einsetzen(ziel).has_value());
  EXPECT_EQ(datei_lesen(ziel), "zweiter Lauf");
  EXPECT_TRUE(teildateien(t.pfad()).empty());

  // The plain part file: a stale file or a link at the name is removed,
  // never followed; dropped without being put in place, it is removed.
  datei_schreiben(t / "draussen", "unberuehrt");
  fs::create_symlink(t / "draussen", teil);
  {
    auto d = plattform::Teildatei::anlegen(teil);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->schreiben("neu").has_value());
    EXPECT_EQ(lstat_von(teil).st_mode & S_IFMT, static_cast<mode_t>(S_IFREG));
    EXPECT_EQ(lstat_von(teil).st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(teil)));
  EXPECT_EQ(datei_lesen(t / "draussen"), "unberuehrt");
  {
    auto a = plattform::Teildatei::anlegen(teil);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(a->schreiben("A").has_value());
    fs::remove(teil);
    datei_schreiben(teil, "fremd");
    EXPECT_FALSE(a->einsetzen(ziel).has_value());
  }
  EXPECT_EQ(datei_lesen(teil), "fremd");
  EXPECT_EQ(datei_lesen(ziel), "zweiter Lauf");
}

TEST(DateiKopieren, TeildateiNamenBleibenInDerGrenze) {
  EXPECT_EQ(teildatei_pfad("/z/a.txt"), fs::path("/z/a.txt.korvane-teil"));
  // Long names: cut, never inside a character, told apart by the whole name.
  std::string ae;
  for (int i = 0; i < 127; ++i) ae += "\xc3\xa4";
  for (const std::string& vorn : {std::string(250, 'x'), ae}) {
    const std::string a = teildatei_pfad("/z/" + vorn + "a").filename().native();
    const std::string b = teildatei_pfad("/z/" + vorn + "b").filename().native();
    EXPECT_LE(a.size(), 255u);
    EXPECT_TRUE(a.ends_with(TEILDATEI_ANHANG)) << a;
    EXPECT_TRUE(text::ist_utf8(a)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(teildatei_pfad("/z/" + vorn + "a").parent_path(), fs::path("/z"));
  }
}

TEST(DateiKopieren, GesperrtesZiel) {
  TempOrdner t;
  datei_schreiben(t / "q", "neu");
  datei_schreiben(t / "anderes", "eingehaengt");
  datei_schreiben(t / "z" / "x", "alt");
  // A file with another mounted over it cannot be replaced: EBUSY.
  auto e = test::Einhaengung::binden(t / "anderes", t / "z" / "x");
  if (!e.ok()) GTEST_SKIP() << e.grund();
  const auto r = datei_kopieren(t / "q", std::nullopt, t / "z" / "x", false, t / "z");
  ASSERT_TRUE(os_fehler(r));
  const auto m = io_fehler_melden(*os_fehler(r), t / "z");
  EXPECT_FALSE(m.fatal);
  EXPECT_EQ(m.meldung, Meldung::neu("datei.gesperrt"));
  EXPECT_TRUE(teildateien(t.pfad()).empty());
  e.loesen();
  EXPECT_EQ(datei_lesen(t / "z" / "x"), "alt");
}

TEST(DateiKopieren, VollesZielIstFatalOhneTeildatei) {
  TempOrdner t;
  fs::create_directory(t / "z");
  auto e = test::Einhaengung::tmpfs(t / "z", "size=1m");
  if (!e.ok()) GTEST_SKIP() << e.grund();
  datei_schreiben(t / "gross", std::string(3 << 20, 'g'));
  const auto r = datei_kopieren(t / "gross", std::nullopt, t / "z" / "d" / "gross", false, t / "z");
  ASSERT_TRUE(os_fehler(r));
  const auto m = io_fehler_melden(*os_fehler(r), t / "z");
  EXPECT_TRUE(m.fatal);
  EXPECT_EQ(m.meldung, Meldung::neu("fehler.ziel_voll").mit("pfad", (t / "z").string()));
  EXPECT_TRUE(teildateien(t / "z").empty());
  EXPECT_FALSE(fs::exists(t / "z" / "d" / "gross"));
}

TEST(DateiKopieren, VerloreneWurzelWirdNichtNeuAngelegt) {
  TempOrdner t;
  datei_schreiben(t / "q", "q");
  const fs::path wurzel = t / "ziel";

  // Removed: neither the root nor anything below it is made again.
  fs::create_directory(wurzel);
  fs::remove(wurzel);
  auto r = datei_kopieren(t / "q", std::nullopt, wurzel / "a" / "q", false, wurzel);
  ASSERT_TRUE(os_fehler(r));
  EXPECT_FALSE(fs::exists(wurzel));
  auto m = io_fehler_melden(*os_fehler(r), wurzel);  // "not found" itself is no reason
  EXPECT_TRUE(m.fatal);
  EXPECT_EQ(m.meldung, Meldung::neu("fehler.ziel_verloren").mit("pfad", wurzel.string()));
  r = datei_kopieren(t / "q", std::nullopt, wurzel / "q", false, wurzel);
  ASSERT_TRUE(os_fehler(r));
  EXPECT_FALSE(fs::exists(wurzel));

  // Another folder under the same name (as after unmounting): known by its
  // identity, nothing is created in it.
  fs::create_directory(wurzel);
  const auto kennung = ordnerkennung(wurzel);
  ASSERT_TRUE(kennung);
  fs::create_directory(t / "platzhalter");  // keeps the old inode number from being reused at once
  fs::rename(wurzel, t / "alt");
  fs::create_directory(wurzel);
  r = datei_kopieren(t / "q", std::nullopt, wurzel / "a" / "q", false, wurzel, kennung);
  ASSERT_TRUE(os_fehler(r));
  EXPECT_TRUE(fs::is_empty(wurzel));
  EXPECT_TRUE(io_fehler_melden(*os_fehler(r), wurzel, kennung).fatal);
  EXPECT_FALSE(io_fehler_melden(*os_fehler(r), wurzel).fatal);

  // A root that is a file now.
  fs::remove(wurzel);
  datei_schreiben(wurzel, "keine Wurzel");
  EXPECT_TRUE(io_fehler_melden(OsFehler::aus_errno(EIO), wurzel).fatal);
}

TEST(Pruefen, Pruefsummen) {
  TempOrdner t;
  datei_schreiben(t / "leer", "");
  datei_schreiben(t / "abc", "abc");
  auto s = pruefsumme_berechnen(t / "leer");
  ASSERT_TRUE(s);
  EXPECT_EQ(hex(*s), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  s = pruefsumme_berechnen(t / "abc");
  ASSERT_TRUE(s);
  EXPECT_EQ(hex(*s), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(pruefsumme_berechnen(t / "fehlt"));

  // Verified copies: empty, and larger than one 64 KiB block.
  std::string gross;
  for (int i = 0; i < 200000; ++i) gross += static_cast<char>(i * 7);
  datei_schreiben(t / "gross", gross);
  for (const char* name : {"leer", "gross"}) {
    ASSERT_TRUE(datei_kopieren(t / name, std::nullopt, t / "z" / name, true, t.pfad())) << name;
    EXPECT_EQ(datei_lesen(t / "z" / name), datei_lesen(t / name));
  }
}

TEST(Pruefen, AbweichungBehaeltDieAlteKopie) {
  // A file that reads differently from what its size says (the kernel
  // reports size 0 for it), as a file changed during the copy would.
  const fs::path quelle = "/proc/version";
  if (!fs::is_regular_file(quelle)) GTEST_SKIP() << "no /proc/version here";
  TempOrdner t;
  datei_schreiben(t / "z" / "version", "gute alte Kopie");
  const auto r = datei_kopieren(quelle, std::nullopt, t / "z" / "version", true, t / "z");
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<Meldung>(r.error()));
  EXPECT_EQ(std::get<Meldung>(r.error()), Meldung::neu("datei.pruefung_fehlgeschlagen"));
  EXPECT_EQ(datei_lesen(t / "z" / "version"), "gute alte Kopie");
  EXPECT_TRUE(teildateien(t.pfad()).empty());
}

TEST(IoFehlerMelden, Einordnung) {
  TempOrdner t;
  struct Fall {
    int code;
    bool fatal;
    const char* schluessel;
  };
  const Fall faelle[] = {
      {ENOSPC, true, "fehler.ziel_voll"},      {EDQUOT, true, "fehler.ziel_voll"},
      {EBUSY, false, "datei.gesperrt"},        {ETXTBSY, false, "datei.gesperrt"},
      {EACCES, false, "datei.kein_zugriff"},   {EPERM, false, "datei.kein_zugriff"},
      {EROFS, false, "datei.kein_zugriff"},    {ENAMETOOLONG, false, "datei.pfad_zu_lang"},
      {ENOENT, false, "datei.fehler_unbekannt"}, {EIO, false, "datei.fehler_unbekannt"},
  };
  for (const auto& f : faelle) {
    const auto m = io_fehler_melden(OsFehler::aus_errno(f.code), t.pfad());
    EXPECT_EQ(m.fatal, f.fatal) << f.code;
    EXPECT_EQ(m.meldung.schluessel, f.schluessel) << f.code;
  }
  EXPECT_EQ(io_fehler_melden(OsFehler::aus_errno(ENOSPC), t.pfad()).meldung.werte.at("pfad"), t.pfad().string());
  EXPECT_EQ(io_fehler_melden(OsFehler::aus_errno(EIO), t.pfad()).meldung,
            Meldung::neu("datei.fehler_unbekannt").mit("details", "Input/output error (os error 5)"));
  // A full disk is named as such even when the root is gone as well.
  EXPECT_EQ(io_fehler_melden(OsFehler::aus_errno(ENOSPC), t / "fehlt").meldung.schluessel, "fehler.ziel_voll");
}

}  // namespace
}  // namespace korvane
