// Restoring from the archive: archives crafted with Python's zipfile (unsafe
// names, links, set-id bits, code page 437, damaged data) and archives
// packed here with and without a password.

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "korvane/archiv/archiv.hpp"
#include "korvane/erfassung/erfassung.hpp"
#include "korvane/pfad.hpp"
#include "testlauf.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::fs::path;
using Namen = std::vector<std::string>;

// Every path below `ordner`, relative, links marked with " -> ".
Namen baum(const path& ordner) {
  Namen l;
  if (!test::fs::exists(ordner)) return l;
  for (const auto& e : test::fs::recursive_directory_iterator(ordner)) {
    std::string n = e.path().lexically_relative(ordner).string();
    if (e.is_symlink()) n += " -> " + test::fs::read_symlink(e.path()).string();
    l.push_back(n);
  }
  std::sort(l.begin(), l.end());
  return l;
}

void bytes_ersetzen(const path& datei, std::string_view alt, std::string_view neu) {
  std::string inhalt = datei_lesen(datei);
  std::size_t anzahl = 0;
  for (std::size_t p = inhalt.find(alt); p != std::string::npos; p = inhalt.find(alt, p + neu.size())) {
    inhalt.replace(p, alt.size(), neu);
    ++anzahl;
  }
  ASSERT_GT(anzahl, 0u) << alt;
  datei_schreiben(datei, inhalt);
}

class Wiederherstellen : public ::testing::Test {
 protected:
  test::Laufumgebung u;
  path quellen = u / "quellen";
  path ziel = u / "ziel";
  path archiv = ziel / "Meine_ Daten.zip";
  Profil profil = test::profil_fuer({quellen / "ok"}, ziel, true);
  std::optional<Laufkontext> kontext;

  void SetUp() override { test::fs::create_directories(ziel); }

  Laufausgang restore(const std::optional<path>& nach, std::optional<std::string> passwort = std::nullopt,
                      Ueberschreiben modus = Ueberschreiben::immer) {
    kontext.emplace(u.daten, profil.id, u.beobachter);
    auto q = pfad::quellen_bereinigen(profil.quellen);
    EXPECT_TRUE(q.has_value());
    return aus_archiv_wiederherstellen(profil, u.optionen(std::move(passwort)), *q, ziel, nach, modus,
                                       *kontext);
  }
  Laufausgang packen(std::optional<std::string> passwort = std::nullopt) {
    kontext.emplace(u.daten, profil.id, u.beobachter);
    auto q = pfad::quellen_bereinigen(profil.quellen);
    const Erfassung e = quellen_erfassen(*q, profil.filter, profil.leere_ordner, profil.ziel.ablage);
    Ueberschreiben modus = Ueberschreiben::immer;
    return archiv_packen(profil, u.optionen(std::move(passwort)), e, ziel, modus, *kontext);
  }
};

TEST_F(Wiederherstellen, UnsafeNamesAndLinksAreNeverWritten) {
  test::zip_bauen(archiv, {
                              {"ok/gut.txt", "gut"},
                              {"../evil.txt", "x"},
                              {"/abs.txt", "x"},
                              {"C:/x.txt", "x"},
                              {"a/../../x.txt", "x"},
                              {"ok/../../y.txt", "x"},
                              {"nulXname/../../z.txt", "x"},
                              {"./punkt.txt", "x"},
                              {"ok//doppelt.txt", "x"},
                              {"ok/link", "/etc/passwd", 0120777},
                              {"ok/setuid.sh", "#!/bin/sh", 0104755},
                          });
  // zipfile cuts a name at NUL, so the NUL goes in afterwards.
  bytes_ersetzen(archiv, "nulXname", std::string("nul\0name", 8));
  const Namen unzulaessig = {"../evil.txt",    "/abs.txt", "C:/x.txt",    "a/../../x.txt",
                             "ok/../../y.txt", "nul",      "./punkt.txt", "ok//doppelt.txt"};

  for (const bool mit_nach : {true, false}) {
    SCOPED_TRACE(mit_nach);
    const path nach = u / "rueck" / "tief";
    u.beobachter = {};
    const Laufausgang a = restore(mit_nach ? std::optional<path>(nach) : std::nullopt);
    EXPECT_FALSE(a.meldung);

    Namen erwartet;
    for (const auto& n : unzulaessig) erwartet.push_back("fehler " + n + " datei.archiv_pfad_unzulaessig");
    const path ort = mit_nach ? nach / "ok" : quellen / "ok";
    erwartet.insert(erwartet.begin(), "kopiert " + (ort / "gut.txt").string());
    erwartet.push_back("ausgelassen ok/link datei.verknuepfung");
    erwartet.push_back("kopiert " + (ort / "setuid.sh").string());
    EXPECT_EQ(u.beobachter.dateien(), erwartet);

    // Nothing but the good files anywhere in the test's folder, no link.
    EXPECT_EQ(baum(ort), (Namen{"gut.txt", "setuid.sh"}));
    EXPECT_EQ(datei_lesen(ort / "gut.txt"), "gut");
    struct stat st;
    ASSERT_EQ(::stat((ort / "setuid.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const auto& p : baum(u.tmp.pfad())) {
      EXPECT_EQ(p.find("evil"), std::string::npos) << p;
      EXPECT_EQ(p.find(" -> "), std::string::npos) << p;
      EXPECT_FALSE(p.ends_with("x.txt") || p.ends_with("y.txt") || p.ends_with("z.txt")) << p;
    }
    EXPECT_FALSE(test::fs::exists("/abs.txt"));
    test::fs::remove_all(ort);
  }
}

TEST_F(Wiederherstellen, EntriesMapToSourcesIgnoringCase) {
  profil.quellen = {(quellen / "Daten").string(), (quellen / "einzeln.txt").string()};
  test::zip_bauen(archiv, {{"Daten/a.txt", "a"},
                           {"DATEN/sub/b.txt", "b"},
                           {"Daten2/c.txt", "c"},
                           {"einzeln.txt", "e"},
                           {"Daten/leer/", ""}});
  EXPECT_FALSE(restore(std::nullopt).meldung);
  EXPECT_EQ(baum(quellen),
            (Namen{"Daten", "Daten/a.txt", "Daten/leer", "Daten/sub", "Daten/sub/b.txt", "einzeln.txt"}));
  EXPECT_EQ(datei_lesen(quellen / "einzeln.txt"), "e");
  EXPECT_EQ(kontext->summen().ordner, 1u);
  EXPECT_EQ(u.beobachter.dateien()[2], "ausgelassen Daten2/c.txt datei.nicht_zuzuordnen");
  // The last forced report: every entry counted, no byte total beforehand.
  const Fortschritt& f = u.beobachter.berichte.back();
  EXPECT_EQ(f.dateien_fertig, 5u);
  EXPECT_EQ(f.dateien_gesamt, 5u);
  EXPECT_EQ(f.bytes_fertig, 3u);
  EXPECT_EQ(f.bytes_gesamt, 0u);
}

TEST_F(Wiederherstellen, NameWithoutUtf8FlagIsReadAsCodePage437) {
  test::zip_bauen(archiv, {{"ok/wXrfel.txt", "w"}});
  bytes_ersetzen(archiv, "wXrfel", "w\x81rfel");  // 0x81 is ü in code page 437
  // Made on MS-DOS or Windows: there names without the UTF-8 flag are in
  // the OEM code page. (From a Unix host they are bytes, restored as such.)
  bytes_ersetzen(archiv, "PK\x01\x02\x14\x03", std::string("PK\x01\x02\x14\x00", 6));
  EXPECT_FALSE(restore(u / "rueck").meldung);
  EXPECT_EQ(datei_lesen(u / "rueck" / "ok" / "würfel.txt"), "w");
}

// Names that are not valid UTF-8 are stored as their bytes, without the
// UTF-8 flag, and come back byte for byte: two such names never fall into
// one lossy name.
TEST_F(Wiederherstellen, NamesThatAreNotUtf8ComeBackByteForByte) {
  datei_schreiben(quellen / "ok" / "a\xff.txt", "ff");
  datei_schreiben(quellen / "ok" / "a\xfe.txt", "fe");
  datei_schreiben(quellen / "ok" / "\xc3\xa4.txt", "ae");
  ASSERT_FALSE(packen().meldung);
  std::map<std::string, unsigned> flags;
  for (const auto& e : test::zip_eintraege(archiv)) flags[e["name"]] = e["flags"].get<unsigned>() & 0x800;
  // zipfile reads names without the flag as code page 437.
  EXPECT_EQ(flags, (std::map<std::string, unsigned>{{"ok/a\u00a0.txt", 0}, {"ok/a\u25a0.txt", 0}, {"ok/\u00e4.txt", 0x800}}));
  const auto t = test::ausfuehren({"/usr/bin/7z", "t", archiv.string()});
  EXPECT_EQ(t.code, 0) << t.aus;

  const path nach = u / "rueck";
  EXPECT_FALSE(restore(nach).meldung);
  EXPECT_EQ(datei_lesen(nach / "ok" / "a\xff.txt"), "ff");
  EXPECT_EQ(datei_lesen(nach / "ok" / "a\xfe.txt"), "fe");
  EXPECT_EQ(datei_lesen(nach / "ok" / "\xc3\xa4.txt"), "ae");
  EXPECT_EQ(kontext->summen().kopiert, 3u);
}

// Times from 2106-02-07 on do not fit a 32-bit Unix time: the archive holds
// only the DOS date and time, and the restore reads that as local time,
// also where another writer added an extended-timestamp field.
TEST_F(Wiederherstellen, EntryTimesAreTheDosTimesReadAsLocalTime) {
  const std::string vorher = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  datei_schreiben(quellen / "ok" / "spaet.txt", "s");
  test::zeit_setzen(quellen / "ok" / "spaet.txt", 4300000001);  // 2106-04-06 14:26:41 local
  datei_schreiben(quellen / "ok" / "heute.txt", "h");
  test::zeit_setzen(quellen / "ok" / "heute.txt", 1623760497);  // 2021-06-15 14:34:57 local
  ASSERT_FALSE(packen().meldung);
  for (const auto& e : test::zip_eintraege(archiv)) EXPECT_EQ(e["felder"], nlohmann::json::array()) << e["name"];
  const path nach = u / "rueck";
  EXPECT_FALSE(restore(nach).meldung);
  const auto zeit = [](const path& p) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(test::fs::last_write_time(p)).time_since_epoch())
        .count();
  };
  EXPECT_EQ(zeit(nach / "ok" / "spaet.txt"), 4300000000);
  EXPECT_EQ(zeit(nach / "ok" / "heute.txt"), 1623760496);

  // An extended-timestamp field that says 1970 does not count.
  const auto r = test::ausfuehren({"/usr/bin/python3", "-c", R"(
import struct, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    i = zipfile.ZipInfo('ok/ut.txt', (2107, 12, 31, 23, 59, 58))
    i.extra = struct.pack('<HHBI', 0x5455, 5, 1, 100)
    z.writestr(i, 'u')
)",
                                   archiv.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(restore(nach).meldung);
  EXPECT_EQ(zeit(nach / "ok" / "ut.txt"), 4354815598);  // 2107-12-31 23:59:58 local
  ::setenv("TZ", vorher.c_str(), 1);
  ::tzset();
}

// An entry with a compression method the reader does not know ends the
// restore; an archive that cannot be read is reported as such, also when
// the password is missing; library texts carry no line break.
TEST_F(Wiederherstellen, UnsupportedMethodAndUnreadableArchiveAreFatal) {
  test::zip_bauen(archiv, {{"ok/a.txt", "a"}, {"ok/b.txt", "b"}, {"ok/c.txt", "c"}});
  const auto r = test::ausfuehren({"/usr/bin/python3", "-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
d = bytearray(open(sys.argv[1], 'rb').read())
i = z.getinfo('ok/b.txt')
d[i.header_offset + 8] = 1  # "shrunk"
k = d.find(b'PK', d.find(b'PK') + 1)
d[k + 10] = 1
open(sys.argv[1], 'wb').write(d)
)",
                                   archiv.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const path nach = u / "rueck";
  Laufausgang a = restore(nach);
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.unbekannt");
  std::string details = a.meldung->werte.at("details");
  EXPECT_TRUE(details.starts_with(archiv.string() + ": ")) << details;
  EXPECT_NE(details.find("compression method"), std::string::npos) << details;
  EXPECT_FALSE(details.ends_with("\n")) << details;
  EXPECT_EQ(baum(nach), (Namen{"ok", "ok/a.txt"}));

  datei_schreiben(archiv, "kein ZIP");
  profil.komprimieren.passwort_gesetzt = true;
  a = restore(nach);
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.unbekannt");
  details = a.meldung->werte.at("details");
  EXPECT_FALSE(details.ends_with("\n")) << details;
}

TEST_F(Wiederherstellen, DamagedEntryIsBookedAndLeavesNothing) {
  test::zip_bauen(archiv, {{"ok/a.txt", "a"}, {"ok/kaputt.txt", std::string(1000, 'k')}, {"ok/c.txt", "c"}});
  // Stored data: one flipped byte fails the checksum after the data was read.
  bytes_ersetzen(archiv, std::string(1000, 'k'), std::string(999, 'k') + "K");
  const path nach = u / "rueck";
  EXPECT_FALSE(restore(nach).meldung);
  const Namen b = u.beobachter.dateien();
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[1], "fehler " + (nach / "ok/kaputt.txt").string() + " datei.fehler_unbekannt");
  EXPECT_EQ(baum(nach), (Namen{"ok", "ok/a.txt", "ok/c.txt"}));
}

// A missing or wrong password ends the restore before anything is written,
// also when unencrypted entries (a folder, an empty file) come first.
TEST_F(Wiederherstellen, PasswordProblemsEndBeforeAnythingIsWritten) {
  datei_schreiben(quellen / "ok" / "a" / "leer.txt", "");
  test::fs::create_directories(quellen / "ok" / "a" / "leer");
  datei_schreiben(quellen / "ok" / "b.txt", "geheimer Inhalt");
  profil.komprimieren.passwort_gesetzt = true;
  ASSERT_FALSE(packen("richtig").meldung);

  struct Fall {
    bool gesetzt;
    std::optional<std::string> passwort;
    std::string schluessel;
  };
  const std::vector<Fall> faelle = {
      {true, "falsch", "fehler.passwort_falsch"},
      {true, std::nullopt, "fehler.passwort_fehlt"},
      {true, "", "fehler.passwort_fehlt"},
      {false, "richtig", "fehler.passwort_fehlt"},  // the profile says there is none
  };
  const path nach = u / "rueck";
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.schluessel + " " + f.passwort.value_or("-"));
    profil.komprimieren.passwort_gesetzt = f.gesetzt;
    u.beobachter = {};
    const Laufausgang a = restore(nach, f.passwort);
    ASSERT_TRUE(a.meldung);
    EXPECT_EQ(a.meldung->schluessel, f.schluessel);
    if (f.schluessel == "fehler.passwort_falsch")
      EXPECT_EQ(a.meldung->werte.at("pfad"), archiv.string());
    else
      EXPECT_EQ(a.meldung->werte.at("profil"), "Meine: Daten");
    EXPECT_FALSE(test::fs::exists(nach));
    EXPECT_TRUE(u.beobachter.dateien().empty());
  }

  profil.komprimieren.passwort_gesetzt = true;
  u.beobachter = {};
  EXPECT_FALSE(restore(nach, "richtig").meldung);
  EXPECT_EQ(datei_lesen(nach / "ok" / "b.txt"), "geheimer Inhalt");
  EXPECT_EQ(baum(nach), (Namen{"ok", "ok/a", "ok/a/leer", "ok/a/leer.txt", "ok/b.txt"}));
}

// A damaged encrypted entry fails its authentication code after its data.
// Before anything was restored that reads as a wrong password (the short
// password check passes by chance once in 65,536); afterwards the entry is
// booked and the restore goes on.
TEST_F(Wiederherstellen, DamagedEncryptedEntry) {
  datei_schreiben(quellen / "ok" / "a.txt", std::string(3000, 'a'));
  datei_schreiben(quellen / "ok" / "b.txt", std::string(3000, 'b'));
  profil.komprimieren.passwort_gesetzt = true;
  ASSERT_FALSE(packen("pw").meldung);
  const std::string unversehrt = datei_lesen(archiv);
  // Flips a byte in the encrypted data (behind header, salt and password check).
  const auto beschaedigen = [&](const std::string& name) {
    const auto r = test::ausfuehren({"/usr/bin/python3", "-c", R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.getinfo(sys.argv[2])
d = bytearray(open(sys.argv[1], 'rb').read())
n, e = struct.unpack('<HH', d[i.header_offset + 26:i.header_offset + 30])
d[i.header_offset + 30 + n + e + 16 + 2 + 5] ^= 0xFF
open(sys.argv[1], 'wb').write(d)
)",
                                     archiv.string(), name});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  const path nach = u / "rueck";

  beschaedigen("ok/b.txt");
  EXPECT_FALSE(restore(nach, "pw").meldung);
  EXPECT_EQ(u.beobachter.dateien().back(),
            "fehler " + (nach / "ok/b.txt").string() + " datei.fehler_unbekannt");
  EXPECT_EQ(baum(nach), (Namen{"ok", "ok/a.txt"}));

  datei_schreiben(archiv, unversehrt);
  beschaedigen("ok/a.txt");
  test::fs::remove_all(nach);
  const Laufausgang a = restore(nach, "pw");
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.passwort_falsch");
  EXPECT_TRUE(baum(nach).empty());
}

// Many entries unpacked on the workers: booked in archive order, with
// their content, folders first; with a password too. A cancel in the
// middle leaves no part file and no file beyond those booked.
TEST_F(Wiederherstellen, ManyEntriesOnTheWorkersAreBookedInArchiveOrder) {
  Namen erwartet_baum = {"ok", "ok/leer"};
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("d{}", i % 7) + fmt::format("/f{}", i);
    datei_schreiben(quellen / "ok" / name, std::string(static_cast<std::size_t>(i) * 37 + (i % 50 == 3 ? 1 << 21 : 0), 'a' + i % 26));
    erwartet_baum.push_back("ok/" + name);
  }
  test::fs::create_directories(quellen / "ok" / "leer");
  profil.leere_ordner = true;
  for (int i = 0; i < 7; ++i) erwartet_baum.push_back(fmt::format("ok/d{}", i));
  std::sort(erwartet_baum.begin(), erwartet_baum.end());
  const path nach = u / "rueck";
  for (const std::optional<std::string>& passwort : {std::optional<std::string>(), std::optional<std::string>("pw")}) {
    SCOPED_TRACE(passwort.value_or("-"));
    profil.komprimieren.passwort_gesetzt = passwort.has_value();
    ASSERT_FALSE(packen(passwort).meldung);
    test::fs::remove_all(nach);
    u.beobachter = {};
    ASSERT_FALSE(restore(nach, passwort).meldung);
    EXPECT_EQ(baum(nach), erwartet_baum);
    Namen gebucht;
    for (const std::string& n : test::zip_namen(archiv))
      if (!n.ends_with("/")) gebucht.push_back("kopiert " + (nach / n).string());
    EXPECT_EQ(u.beobachter.dateien(), gebucht);
    // Progress reports (as many as the rate allows) follow the archive order.
    const Namen namen = test::zip_namen(archiv);
    std::size_t stelle = 0;
    for (const Fortschritt& f : u.beobachter.berichte) {
      if (f.datei.empty()) continue;
      const auto p = std::find(namen.begin() + static_cast<std::ptrdiff_t>(stelle), namen.end(), f.datei);
      ASSERT_NE(p, namen.end()) << f.datei;
      stelle = static_cast<std::size_t>(p - namen.begin()) + 1;
    }
    EXPECT_EQ(u.beobachter.berichte.back().dateien_fertig, namen.size());
    for (int i : {0, 3, 199})
      EXPECT_EQ(datei_lesen(nach / "ok" / (fmt::format("d{}", i % 7)) / (fmt::format("f{}", i))),
                std::string(static_cast<std::size_t>(i) * 37 + (i % 50 == 3 ? 1 << 21 : 0), 'a' + i % 26));
  }
  test::fs::remove_all(nach);
  u.beobachter = {};
  u.beobachter.abbrechen_nach = 100;
  const Laufausgang a = restore(nach, "pw");
  EXPECT_TRUE(a.abgebrochen);
  const Namen b = u.beobachter.dateien();
  Namen da;
  for (const std::string& n : baum(nach))
    if (test::fs::is_regular_file(nach / n)) da.push_back("kopiert " + (nach / n).string());
  std::sort(da.begin(), da.end());
  Namen gebucht(b.begin(), b.end());
  std::sort(gebucht.begin(), gebucht.end());
  EXPECT_EQ(da, gebucht);  // no part file, nothing unbooked
}

TEST_F(Wiederherstellen, MissingOrUnreadableArchiveIsFatal) {
  Laufausgang a = restore(u / "rueck");
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.keine_sicherung");
  EXPECT_EQ(a.meldung->werte.at("pfad"), ziel.string());

  datei_schreiben(archiv, "kein ZIP");
  a = restore(u / "rueck");
  ASSERT_TRUE(a.meldung);
  EXPECT_EQ(a.meldung->schluessel, "fehler.unbekannt");
  EXPECT_TRUE(a.meldung->werte.at("details").get<std::string>().starts_with(archiv.string() + ": "));
}

}  // namespace
}  // namespace korvane
