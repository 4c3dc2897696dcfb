// The storage operations of the SFTP backend against a real OpenSSH sshd,
// and against a small fake server for what a real one does not do on demand.

#include <signal.h>

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvane/fern/zielangaben.hpp"
#include "korvane/sftp/sftp.hpp"
#include "testserver.hpp"

using namespace korvane;
using namespace korvane::test;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<SftpSpeicher> verbinden(const Testserver& s, const std::string& basis, SftpEinstellungen einstellungen = {}) {
  Ziel ziel;
  ziel.art = "sftp";
  ziel.pfad = basis;
  ziel.verbindung["adresse"] = "127.0.0.1";
  ziel.verbindung["port"] = s.port();
  ziel.verbindung["benutzer"] = testbenutzer();
  auto zugang = sftp_zugang_lesen(ziel, testpasswort());
  if (!zugang) throw std::runtime_error(zugang.error().schluessel);
  auto r = sftp_verbindung_aufbauen(*zugang, einstellungen);
  if (!r) throw std::runtime_error(r.error().schluessel + " " + meldung_als_json(r.error()).dump());
  return *r;
}

// The remote path of the test's data folder, relative to the server's root.
std::string basis(const Testserver& s) { return s.daten().string().substr(1); }

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string zufall(std::size_t n, unsigned saat) {
  std::mt19937 g(saat);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

std::vector<std::string> namen(const std::vector<Ferneintrag>& e) {
  std::vector<std::string> n;
  for (const auto& x : e) n.push_back(x.name);
  return n;
}

std::string beschreiben(const Metadatenergebnis& m) {
  if (!m) return "Fehler " + meldung_als_json(m.error()).dump();
  if (!*m) return "fehlt";
  return fmt::format("{} {} {}", (*m)->ist_ordner ? "Ordner" : "Datei", (*m)->groesse, (*m)->geaendert.has_value());
}

// OpenSSH's sshd, and dropbear with OpenSSH's sftp-server.
const std::vector<std::string> SFTP_SERVER = {"sftp", "sftp-dropbear"};

TEST(SftpSpeicher, AlleOperationenMitBesonderenNamen) {
  SSHD_NOETIG();
  for (const std::string& art : SFTP_SERVER) {
    SCOPED_TRACE(art);
    Testserver server(art);
    // Also through the target as the backend factory hands it over.
    Ziel ziel;
    ziel.art = "sftp";
    ziel.pfad = " " + server.daten().string();
    ziel.verbindung["adresse"] = "127.0.0.1";
    ziel.verbindung["port"] = std::to_string(server.port());
    ziel.verbindung["benutzer"] = testbenutzer();
    auto zugang = sftp_zugang_lesen(ziel, testpasswort());
    ASSERT_TRUE(zugang);
    auto verbunden = sftp_verbindung_aufbauen(*zugang);
    ASSERT_TRUE(verbunden) << meldung_als_json(verbunden.error()).dump();
    auto sp = *verbunden;
    const std::string b = basis(server);
    TempOrdner lokal;

    EXPECT_TRUE(sp->verbindung_pruefen());
    const std::string ordner = b + "/Ordner mit Lücke/100% über";
    ASSERT_TRUE(sp->ordner_anlegen(ordner));
    EXPECT_TRUE(std::filesystem::is_directory(server.daten() / "Ordner mit Lücke" / "100% über"));
    ASSERT_TRUE(sp->ordner_anlegen(ordner));  // again: fine

    // schreiben creates missing folders and writes in place.
    ASSERT_TRUE(sp->schreiben(b + "/neu/tief/Grüße 50%.txt", bytes("erst")));
    ASSERT_TRUE(sp->schreiben(b + "/neu/tief/Grüße 50%.txt", bytes("zweit")));
    EXPECT_EQ(datei_lesen(server.daten() / "neu/tief/Grüße 50%.txt"), "zweit");

    // hochladen: a new file and over an existing one, through the part file;
    // sizes across several requests in flight and not a multiple of a block.
    const std::string gross = zufall(3 * 1024 * 1024 + 12345, 1);
    datei_schreiben(lokal / "quelle", gross);
    ASSERT_TRUE(sp->hochladen(ordner + "/Datei ä%20.bin", lokal / "quelle"));
    EXPECT_EQ(datei_lesen(server.daten() / "Ordner mit Lücke/100% über/Datei ä%20.bin"), gross);
    datei_schreiben(lokal / "quelle2", "kurz");
    ASSERT_TRUE(sp->hochladen(ordner + "/Datei ä%20.bin", lokal / "quelle2"));
    EXPECT_EQ(datei_lesen(server.daten() / "Ordner mit Lücke/100% über/Datei ä%20.bin"), "kurz");
    datei_schreiben(lokal / "leer", "");
    ASSERT_TRUE(sp->hochladen(ordner + "/leer", lokal / "leer"));
    EXPECT_FALSE(std::filesystem::exists(server.daten() / "Ordner mit Lücke/100% über/Datei ä%20.bin.korvane-teil"));

    // herunterladen, large and empty, over an existing local file.
    ASSERT_TRUE(sp->hochladen(ordner + "/gross", lokal / "quelle"));
    datei_schreiben(lokal / "ziel", "alter Inhalt, länger als nichts");
    ASSERT_TRUE(herunterladen_nach(*sp, ordner + "/gross", lokal / "ziel"));
    EXPECT_EQ(datei_lesen(lokal / "ziel"), gross);
    ASSERT_TRUE(herunterladen_nach(*sp, ordner + "/leer", lokal / "ziel"));
    EXPECT_EQ(datei_lesen(lokal / "ziel"), "");
    // A missing remote file leaves the local one alone.
    datei_schreiben(lokal / "bleibt", "bleibt");
    auto fehlt = herunterladen_nach(*sp, ordner + "/fehlt", lokal / "bleibt");
    ASSERT_FALSE(fehlt);
    EXPECT_EQ(fehlt.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_EQ(datei_lesen(lokal / "bleibt"), "bleibt");
    EXPECT_FALSE(herunterladen_nach(*sp, ordner + "/fehlt", lokal / "nie"));
    EXPECT_FALSE(std::filesystem::exists(lokal / "nie"));

    // metadaten
    auto m = sp->metadaten(ordner + "/gross");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->groesse, gross.size());
    EXPECT_FALSE((*m)->ist_ordner);
    const auto mtime = std::filesystem::last_write_time(server.daten() / "Ordner mit Lücke/100% über/gross");
    const auto sekunden = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
    EXPECT_EQ((*m)->geaendert, static_cast<std::uint64_t>(sekunden) * 10000000ULL + 116444736000000000ULL);
    auto mo = sp->metadaten(ordner);
    ASSERT_TRUE(mo && *mo);
    EXPECT_TRUE((*mo)->ist_ordner);
    auto mf = sp->metadaten(b + "/gibt es nicht");
    ASSERT_TRUE(mf);
    EXPECT_FALSE(*mf);

    // auflisten: sorted by bytes, folders marked, the folder itself left out.
    ASSERT_TRUE(sp->schreiben(ordner + "/B", bytes("b")));
    ASSERT_TRUE(sp->schreiben(ordner + "/ab", bytes("ab")));
    ASSERT_TRUE(sp->ordner_anlegen(ordner + "/a"));
    auto liste = sp->auflisten(ordner);
    ASSERT_TRUE(liste);
    EXPECT_EQ(namen(*liste), (std::vector<std::string>{"B", "Datei ä%20.bin", "a", "ab", "gross", "leer"}));
    EXPECT_TRUE((*liste)[2].ist_ordner);
    EXPECT_EQ((*liste)[3].groesse, 2u);
    auto leer = sp->auflisten(b + "/gibt es nicht");
    ASSERT_TRUE(leer);
    EXPECT_TRUE(leer->empty());

    // loeschen: a file, an empty folder; a folder with content is refused.
    ASSERT_TRUE(sp->loeschen(ordner + "/B", false));
    EXPECT_FALSE(std::filesystem::exists(server.daten() / "Ordner mit Lücke/100% über/B"));
    ASSERT_TRUE(sp->loeschen(ordner + "/a", true));
    EXPECT_FALSE(std::filesystem::exists(server.daten() / "Ordner mit Lücke/100% über/a"));
    auto voll = sp->loeschen(ordner, true);
    ASSERT_FALSE(voll);
    EXPECT_EQ(voll.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_FALSE(sp->loeschen(ordner + "/B", false));

    // A deleted folder is forgotten: creating it again really creates it.
    ASSERT_TRUE(sp->ordner_anlegen(ordner + "/a/b"));
    ASSERT_TRUE(sp->loeschen(ordner + "/a/b", true));
    ASSERT_TRUE(sp->loeschen(ordner + "/a", true));
    ASSERT_TRUE(sp->ordner_anlegen(ordner + "/a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(server.daten() / "Ordner mit Lücke/100% über/a/b"));
  }
}

TEST(SftpSpeicher, NamenSindBytesInBeideRichtungen) {
  // Latin-1 names, not UTF-8: stored, listed, read and removed as the bytes
  // they are, and two of them never fall together into one lossy name.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string());
  EXPECT_TRUE(sp->namen_als_bytes());
  const std::string b = basis(server);
  TempOrdner lokal;
  datei_schreiben(lokal / "e", "e mit Akut");
  datei_schreiben(lokal / "g", "e mit Gravis");
  ASSERT_TRUE(sp->hochladen(b + "/caf\xE9/x\xE9.txt", lokal / "e"));
  ASSERT_TRUE(sp->hochladen(b + "/caf\xE9/x\xE8.txt", lokal / "g"));
  EXPECT_EQ(datei_lesen(server.daten() / "caf\xE9" / "x\xE9.txt"), "e mit Akut");
  EXPECT_EQ(datei_lesen(server.daten() / "caf\xE9" / "x\xE8.txt"), "e mit Gravis");

  auto oben = sp->auflisten(b);
  ASSERT_TRUE(oben);
  EXPECT_EQ(namen(*oben), (std::vector<std::string>{"caf\xE9"}));
  auto liste = sp->auflisten(b + "/" + (*oben)[0].name);
  ASSERT_TRUE(liste);
  ASSERT_EQ(namen(*liste), (std::vector<std::string>{"x\xE8.txt", "x\xE9.txt"}));

  // Back through the listed names, byte for byte.
  ASSERT_TRUE(herunterladen_nach(*sp, b + "/caf\xE9/" + (*liste)[1].name, lokal / "zurueck"));
  EXPECT_EQ(datei_lesen(lokal / "zurueck"), "e mit Akut");
  ASSERT_TRUE(sp->loeschen(b + "/caf\xE9/" + (*liste)[0].name, false));
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "caf\xE9" / "x\xE8.txt"));
  EXPECT_TRUE(std::filesystem::exists(server.daten() / "caf\xE9" / "x\xE9.txt"));
}

TEST(SftpSpeicher, NameVon255Bytes) {
  // The longest name a server takes: its part file is shortened to fit.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  std::string name = "x";
  while (name.size() < 255) name += "\xC3\xA4";  // ä
  ASSERT_EQ(name.size(), 255u);
  TempOrdner lokal;
  datei_schreiben(lokal / "erst", "erste Fassung");
  datei_schreiben(lokal / "zweit", "zweite Fassung");
  ASSERT_TRUE(sp->hochladen(b + "/" + name, lokal / "erst"));
  auto r = sp->hochladen(b + "/" + name, lokal / "zweit");  // over the existing copy
  ASSERT_TRUE(r) << meldung_als_json(r.error()).dump();
  ASSERT_TRUE(herunterladen_nach(*sp, b + "/" + name, lokal / "zurueck"));
  EXPECT_EQ(datei_lesen(lokal / "zurueck"), "zweite Fassung");
  auto liste = sp->auflisten(b);
  ASSERT_TRUE(liste);
  EXPECT_EQ(namen(*liste), (std::vector<std::string>{name}));
}

TEST(SftpSpeicher, OrdnerebeneAlsDateiUndFehlendeLokaleDatei) {
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  ASSERT_TRUE(sp->schreiben(b + "/f", bytes("x")));
  auto r = sp->ordner_anlegen(b + "/f/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), datei_fehler("/" + b + "/f: not a folder")) << meldung_als_json(r.error()).dump();
  EXPECT_FALSE(sp->hochladen(b + "/f/y", server.daten() / "f"));

  TempOrdner lokal;
  auto ohne = sp->hochladen(b + "/neu", lokal / "gibt es nicht");
  ASSERT_FALSE(ohne);
  EXPECT_EQ(ohne.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "neu"));
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "neu.korvane-teil"));
}

TEST(SftpSpeicher, FehlendesRechtZumUmbenennenBehaeltDieAlteKopie) {
  // A real OpenSSH server: the folder belongs to root and the test user may
  // not write into it, but a stale part file it owns may be rewritten.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string());
  const auto gesperrt = server.daten() / "gesperrt";
  std::filesystem::create_directory(gesperrt);
  datei_schreiben(gesperrt / "datei", "alte Kopie");
  datei_schreiben(gesperrt / "datei.korvane-teil", "");
  ausfuehren({"/bin/chown", testbenutzer() + ":", (gesperrt / "datei.korvane-teil").string()});
  std::filesystem::permissions(gesperrt, std::filesystem::perms(0755));
  TempOrdner lokal;
  datei_schreiben(lokal / "neu", "neue Kopie");
  auto r = sp->hochladen(basis(server) + "/gesperrt/datei", lokal / "neu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_EQ(datei_lesen(gesperrt / "datei"), "alte Kopie");
}

TEST(SftpSpeicher, UmbenennenOhneErsetzenUndVerweigertesUmbenennen) {
  // The fake server renames like OpenSSH without the replacing extension:
  // onto an existing name it answers FAILURE.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  TempOrdner lokal;
  datei_schreiben(lokal / "neu", "neue Kopie");
  {
    Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "normal")));
    auto sp = verbinden(server, server.daten().string());
    const std::string b = basis(server);
    ASSERT_TRUE(sp->schreiben(b + "/datei", bytes("alte Kopie")));
    ASSERT_TRUE(sp->hochladen(b + "/datei", lokal / "neu"));
    EXPECT_EQ(datei_lesen(server.daten() / "datei"), "neue Kopie");
    EXPECT_FALSE(std::filesystem::exists(server.daten() / "datei.korvane-teil"));
  }
  // Refused for lack of permission: the old copy stays, not removed to make
  // room, and no part file is left behind.
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "rename_verweigert")));
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  ASSERT_TRUE(sp->schreiben(b + "/datei", bytes("alte Kopie")));
  auto r = sp->hochladen(b + "/datei", lokal / "neu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), datei_fehler("Permission denied"));
  EXPECT_EQ(datei_lesen(server.daten() / "datei"), "alte Kopie");
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "datei.korvane-teil"));
}

TEST(SftpSpeicher, AntwortenInUmgekehrterFolge) {
  // The server may answer requests in flight in any order: this one holds
  // its replies while requests keep coming and sends them last first.
  // Every reply finds its own request, long before the reply limit.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "umgekehrt")));
  auto sp = verbinden(server, server.daten().string(), {.antwort = 10s});
  const std::string b = basis(server);
  TempOrdner lokal;
  const std::string gross = zufall(3 * 1024 * 1024 + 777, 3);
  datei_schreiben(lokal / "gross", gross);
  auto hoch = sp->hochladen(b + "/gross", lokal / "gross");
  ASSERT_TRUE(hoch) << meldung_als_json(hoch.error()).dump();
  EXPECT_EQ(datei_lesen(server.daten() / "gross"), gross);
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "gross.korvane-teil"));
  ASSERT_TRUE(sp->schreiben(b + "/klein", bytes("klein")));
  auto runter = herunterladen_nach(*sp, b + "/gross", lokal / "zurueck", gross.size());
  ASSERT_TRUE(runter) << meldung_als_json(runter.error()).dump();
  EXPECT_EQ(datei_lesen(lokal / "zurueck"), gross);
  const std::vector<std::string> pfade = {b + "/klein", b + "/fehlt", b + "/gross"};
  const auto alle = sp->metadaten_alle(pfade);
  ASSERT_EQ(alle.size(), 3u);
  EXPECT_EQ(beschreiben(alle[0]), "Datei 5 true");
  EXPECT_EQ(beschreiben(alle[1]), "fehlt");
  EXPECT_EQ(beschreiben(alle[2]), fmt::format("Datei {} true", gross.size()));
}

TEST(SftpSpeicher, VollerServerVerweigertDasSchreiben) {
  // A server version 3 reports a full disk as FAILURE only; the message
  // says what that most likely means. The old copy stays, no part file.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "voll")));
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  datei_schreiben(server.daten() / "datei", "alte Kopie");
  TempOrdner lokal;
  datei_schreiben(lokal / "neu", "neue Kopie");
  const Meldung erwartet = datei_fehler("the server refused the write and may be out of space (Failure)");
  auto r = sp->hochladen(b + "/datei", lokal / "neu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), erwartet) << meldung_als_json(r.error()).dump();
  auto w = sp->schreiben(b + "/direkt", bytes("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), erwartet) << meldung_als_json(w.error()).dump();
  EXPECT_EQ(datei_lesen(server.daten() / "datei"), "alte Kopie");
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "datei.korvane-teil"));
}

TEST(SftpSpeicher, DownloadKuerzerAlsGelistet) {
  // The file is cut on the server between listing and download: the
  // download fails and the local file keeps its bytes. A file that grew
  // meanwhile comes whole.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  const std::string inhalt = zufall(100000, 4);
  TempOrdner lokal;
  struct Fall {
    std::size_t auf_dem_server;  // bytes the server holds at the download
    bool gelingt;
  };
  for (const Fall f : {Fall{50000, false}, Fall{0, false}, Fall{100000, true}, Fall{150000, true}}) {
    SCOPED_TRACE(f.auf_dem_server);
    datei_schreiben(server.daten() / "datei", inhalt);
    auto liste = sp->auflisten(b);
    ASSERT_TRUE(liste && liste->size() == 1);
    const std::uint64_t gelistet = (*liste)[0].groesse;
    ASSERT_EQ(gelistet, inhalt.size());
    const std::string jetzt = f.auf_dem_server <= inhalt.size() ? inhalt.substr(0, f.auf_dem_server)
                                                                  : inhalt + zufall(f.auf_dem_server - inhalt.size(), 5);
    datei_schreiben(server.daten() / "datei", jetzt);
    datei_schreiben(lokal / "ziel", "alter Inhalt");
    auto r = herunterladen_nach(*sp, b + "/datei", lokal / "ziel", gelistet);
    if (f.gelingt) {
      ASSERT_TRUE(r) << meldung_als_json(r.error()).dump();
      EXPECT_EQ(*r, jetzt.size());
      EXPECT_EQ(datei_lesen(lokal / "ziel"), jetzt);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), datei_fehler(fmt::format("the download ended after {} of the 100000 bytes the server listed",
                                                    f.auf_dem_server)));
      EXPECT_EQ(datei_lesen(lokal / "ziel"), "alter Inhalt");
    }
    EXPECT_FALSE(std::filesystem::exists(lokal / "ziel.korvane-teil"));
  }
}

TEST(SftpSpeicher, HochladenNurWennNochNichtsDaIst) {
  // Plain RENAME never replaces: the part file takes the path only while
  // nothing is there; an item that is there stays as it was and no part
  // file is left. A refusal with nothing at the path stays a failure.
  SSHD_NOETIG();
  TempOrdner lokal;
  datei_schreiben(lokal / "neu", "neue Kopie");
  for (const std::string& art : SFTP_SERVER) {
    SCOPED_TRACE(art);
    Testserver server(art);
    auto sp = verbinden(server, server.daten().string());
    EXPECT_TRUE(sp->bedingt_schreibbar());
    const std::string b = basis(server);
    auto erst = sp->hochladen_wenn_neu(b + "/tief/datei", lokal / "neu");
    ASSERT_TRUE(erst) << meldung_als_json(erst.error()).dump();
    EXPECT_TRUE(*erst);
    EXPECT_EQ(datei_lesen(server.daten() / "tief" / "datei"), "neue Kopie");
    datei_schreiben(server.daten() / "tief" / "datei", "von anderswo");
    std::filesystem::create_directories(server.daten() / "tief" / "ordner");
    for (const char* name : {"datei", "ordner"}) {
      SCOPED_TRACE(name);
      auto zweit = sp->hochladen_wenn_neu(b + "/tief/" + name, lokal / "neu");
      ASSERT_TRUE(zweit) << meldung_als_json(zweit.error()).dump();
      EXPECT_FALSE(*zweit);
      EXPECT_FALSE(std::filesystem::exists(server.daten() / "tief" / (std::string(name) + ".korvane-teil")));
    }
    EXPECT_EQ(datei_lesen(server.daten() / "tief" / "datei"), "von anderswo");
  }
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "rename_verweigert")));
  auto sp = verbinden(server, server.daten().string());
  auto r = sp->hochladen_wenn_neu(basis(server) + "/datei", lokal / "neu");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), datei_fehler("Permission denied"));
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "datei"));
  EXPECT_FALSE(std::filesystem::exists(server.daten() / "datei.korvane-teil"));
}

TEST(SftpSpeicher, EinOrdnerDenEineAndereVerbindungEbenAnlegt) {
  // Transfers side by side on connections of their own make the same
  // folders: one that another has made since it was found missing is there
  // as wanted, and the upload goes on.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "ordner_nebenher")));
  auto sp = verbinden(server, server.daten().string());
  const std::string b = basis(server);
  auto r = sp->schreiben(b + "/neu/tief/datei", bytes("da"));
  ASSERT_TRUE(r) << meldung_als_json(r.error()).dump();
  EXPECT_EQ(datei_lesen(server.daten() / "neu" / "tief" / "datei"), "da");
  // A file where the folder should be still fails.
  ASSERT_TRUE(sp->schreiben(b + "/f", bytes("x")));
  EXPECT_FALSE(sp->schreiben(b + "/f/g/x", bytes("y")));
}

TEST(SftpSpeicher, UnsichereNamenEinesFeindlichenServers) {
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "feindlich")));
  datei_schreiben(server.daten() / "echt", "x");
  auto sp = verbinden(server, server.daten().string());
  auto liste = sp->auflisten(basis(server));
  ASSERT_TRUE(liste) << meldung_als_json(liste.error()).dump();
  // "", ".", "..", "a/b" and "x\0y" are dropped; the Latin-1 name stays as
  // its bytes.
  EXPECT_EQ(namen(*liste), (std::vector<std::string>{"caf\xE9", "echt"}));
}

TEST(SftpSpeicher, VerweisAufEinenOrdnerIstKeinOrdner) {
  // A link to a folder elsewhere, on OpenSSH (READDIR describes the link)
  // and on a server whose READDIR describes the link's target: listed as
  // no folder, so a deletion removes the link and never what it points to.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  for (const std::string modus : {"", "verweise_folgen"}) {
    SCOPED_TRACE(modus);
    Serveroptionen o;
    if (!modus.empty()) o.mit_subsystem(Testserver::attrappe(t.pfad(), modus));
    Testserver server("sftp", o);
    const auto d = server.daten();
    std::filesystem::create_directories(d / "anderswo");
    datei_schreiben(d / "anderswo" / "wichtig", "bleibt");
    std::filesystem::create_directories(d / "ziel" / "echt");
    std::filesystem::create_directory_symlink("../anderswo", d / "ziel" / "lnk");
    ausfuehren({"/bin/chown", "-R", "-h", testbenutzer() + ":", d.string()});

    auto sp = verbinden(server, d.string());
    auto liste = sp->auflisten(basis(server) + "/ziel");
    ASSERT_TRUE(liste) << meldung_als_json(liste.error()).dump();
    ASSERT_EQ(namen(*liste), (std::vector<std::string>{"echt", "lnk"}));
    EXPECT_TRUE((*liste)[0].ist_ordner);
    EXPECT_FALSE((*liste)[1].ist_ordner);
    ASSERT_TRUE(sp->loeschen(basis(server) + "/ziel/lnk", false));
    EXPECT_FALSE(std::filesystem::is_symlink(d / "ziel" / "lnk"));
    EXPECT_EQ(datei_lesen(d / "anderswo" / "wichtig"), "bleibt");
  }
}

TEST(SftpSpeicher, EineListeIstBegrenzt) {
  // The fake server lists 50,000 names of 40 bytes in every folder; with the
  // bounds lowered below that the listing ends with an error naming the
  // bound, and the connection goes on working.
  SSHD_NOETIG();
  TempOrdner t;
  std::filesystem::permissions(t.pfad(), std::filesystem::perms(0755));
  Testserver server("sftp", Serveroptionen{}.mit_subsystem(Testserver::attrappe(t.pfad(), "endlos")));
  struct Fall {
    SftpEinstellungen einstellungen;
    std::optional<std::string> fehler;  // none: the whole list
  };
  const std::vector<Fall> faelle = {
      {{}, std::nullopt},
      {{.liste_eintraege_max = 1000}, "the folder lists more than 1000 entries; the listing ends there"},
      {{.liste_namensbytes_max = 100000}, "the folder's names take more than 100000 bytes; the listing ends there"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.fehler.value_or("-"));
    auto sp = verbinden(server, server.daten().string(), f.einstellungen);
    auto liste = sp->auflisten(basis(server));
    if (!f.fehler) {
      ASSERT_TRUE(liste) << meldung_als_json(liste.error()).dump();
      EXPECT_EQ(liste->size(), 50000u);
      continue;
    }
    ASSERT_FALSE(liste);
    EXPECT_EQ(liste.error(), datei_fehler(*f.fehler));
    EXPECT_TRUE(sp->verbindung_pruefen());
  }
}

TEST(SftpSpeicher, AngehaltenerServerLaeuftInDieAntwortfrist) {
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string(), {.verbindung = 10s, .antwort = 1s});
  ASSERT_TRUE(sp->verbindung_pruefen());
  TempOrdner lokal;
  datei_schreiben(lokal / "gross", zufall(8 * 1024 * 1024, 2));
  const auto prozesse = server.sitzungsprozesse();
  ASSERT_FALSE(prozesse.empty());
  for (long p : prozesse) ::kill(static_cast<pid_t>(p), SIGSTOP);
  const auto beginn = std::chrono::steady_clock::now();
  auto r = sp->hochladen(basis(server) + "/gross", lokal / "gross");
  EXPECT_FALSE(r);
  if (!r) {
    EXPECT_EQ(r.error().schluessel, "datei.fehler_unbekannt");
  }
  auto v = sp->verbindung_pruefen();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 15s);
  sp.reset();
  for (long p : prozesse) ::kill(static_cast<pid_t>(p), SIGCONT);
}

TEST(SftpSpeicher, MetadatenVielerPfadeAufEinmalWieEinzeln) {
  // STAT with many requests in flight (more than one round holds) answers
  // each path exactly as its own request does: a link by what it points to,
  // a missing path or one below a missing folder as none, an error with its
  // message, a name as its bytes.
  SSHD_NOETIG();
  Testserver server("sftp");
  const auto d = server.daten();
  datei_schreiben(d / "datei", "inhalt");
  std::filesystem::create_directories(d / "ordner");
  std::filesystem::create_symlink("datei", d / "verweis auf datei");
  std::filesystem::create_directory_symlink("ordner", d / "verweis auf ordner");
  std::filesystem::create_symlink("nirgends", d / "toter verweis");
  datei_schreiben(d / "Grüße aus Köln.txt", "ü");
  datei_schreiben(d / "caf\xE9", "latin-1");
  // Closed to the test user: STAT below it is refused.
  std::filesystem::create_directories(d / "gesperrt");
  datei_schreiben(d / "gesperrt" / "x", "x");
  std::filesystem::permissions(d / "gesperrt", std::filesystem::perms(0700));
  auto sp = verbinden(server, d.string());
  const std::string b = basis(server);

  const std::vector<std::pair<std::string, std::string>> faelle = {
      {"datei", "Datei 6 true"},
      {"ordner", "Ordner 4096 true"},
      {"fehlt", "fehlt"},
      {"verweis auf datei", "Datei 6 true"},
      {"verweis auf ordner", "Ordner 4096 true"},
      {"toter verweis", "fehlt"},
      {"Grüße aus Köln.txt", "Datei 2 true"},
      {"fehlt/tiefer/x", "fehlt"},
      {"caf\xE9", "Datei 7 true"},
      {"gesperrt/x", "Fehler " + meldung_als_json(datei_fehler("Permission denied")).dump()},
  };
  std::vector<std::string> pfade;
  for (int runde = 0; runde < 30; ++runde)
    for (const auto& [name, _] : faelle) pfade.push_back(b + "/" + name);
  std::vector<Metadatenergebnis> einzeln;
  for (const auto& p : pfade) einzeln.push_back(sp->metadaten(p));
  const std::vector<Metadatenergebnis> alle = sp->metadaten_alle(pfade);
  ASSERT_EQ(alle.size(), pfade.size());
  for (std::size_t i = 0; i < pfade.size(); ++i) {
    EXPECT_EQ(alle[i], einzeln[i]) << pfade[i] << ": " << beschreiben(alle[i]) << " / " << beschreiben(einzeln[i]);
    std::string erwartet = faelle[i % faelle.size()].second;
    // A folder's size is the server file system's own.
    if (einzeln[i] && *einzeln[i] && (*einzeln[i])->ist_ordner) erwartet = erwartet.substr(0, 7);
    EXPECT_EQ(beschreiben(alle[i]).substr(0, erwartet.size()), erwartet) << pfade[i];
  }
  EXPECT_TRUE(sp->metadaten_alle({}).empty());
  EXPECT_TRUE(sp->verbindung_pruefen());
}

TEST(SftpSpeicher, MetadatenVielerPfadeBeiAngehaltenemServer) {
  // A server that stops answering in the middle: every path not answered by
  // then fails after one reply limit, not one limit each, and the
  // connection stays broken for every later request.
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, server.daten().string(), {.verbindung = 10s, .antwort = 1s});
  ASSERT_TRUE(sp->verbindung_pruefen());
  std::vector<std::string> pfade;
  for (int i = 0; i < 500; ++i) pfade.push_back(basis(server) + fmt::format("/fehlt{}", i));
  const auto prozesse = server.sitzungsprozesse();
  ASSERT_FALSE(prozesse.empty());
  for (long p : prozesse) ::kill(static_cast<pid_t>(p), SIGSTOP);
  const auto beginn = std::chrono::steady_clock::now();
  const auto alle = sp->metadaten_alle(pfade);
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 15s);
  ASSERT_EQ(alle.size(), pfade.size());
  ASSERT_FALSE(alle.front());
  EXPECT_EQ(alle.front().error().schluessel, "datei.fehler_unbekannt");
  for (const auto& a : alle) EXPECT_EQ(a, alle.front());
  EXPECT_EQ(sp->metadaten(pfade.front()), alle.front());
  EXPECT_FALSE(sp->verbindung_pruefen());
  sp.reset();
  for (long p : prozesse) ::kill(static_cast<pid_t>(p), SIGCONT);
}

TEST(SftpSpeicher, RelativeServerpfade) {
  SSHD_NOETIG();
  Testserver server("sftp");
  auto sp = verbinden(server, "relativ");
  // Relative paths resolve against the user's home folder.
  const std::string name = "korvane-test-" + std::to_string(::getpid());
  ASSERT_TRUE(sp->schreiben(name, bytes("im Heimordner")));
  auto m = sp->metadaten(name);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, 13u);
  auto liste = sp->auflisten("");
  ASSERT_TRUE(liste);
  bool gefunden = false;
  for (const auto& e : *liste) gefunden |= e.name == name;
  EXPECT_TRUE(gefunden);
  EXPECT_TRUE(sp->loeschen(name, false));
}

}  // namespace
