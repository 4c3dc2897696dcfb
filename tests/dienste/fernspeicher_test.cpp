// The WebDAV and S3 backends against real servers on 127.0.0.1: apache2 with
// mod_dav_fs and Basic auth (also nginx with its DAV modules, and rclone's
// WebDAV server), s3rver behind our SigV4-verifying proxy, and Ceph's RADOS
// Gateway.

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "../fern/fernlauf.hpp"
#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/speicher/weiterleitung.hpp"
#include "korvane/speicher/laufzeit.hpp"
#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::Testserver;
using namespace std::chrono_literals;

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::string details(const Meldung& m) {
  auto it = m.werte.find("details");
  return it == m.werte.end() ? std::string() : it->second.get<std::string>();
}

// A file of `groesse` bytes whose content depends on the position.
std::string muster(std::size_t groesse) {
  std::string s(groesse, '\0');
  for (std::size_t i = 0; i < groesse; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

Dienstkonfiguration webdav_konfig(const Testserver& s, const std::string& passwort = "geheim",
                                  const std::string& pfad = "/dav") {
  return {{"endpoint", s.url() + pfad}, {"root", "/"}, {"username", "korvane"}, {"password", passwort}};
}

// An S3 server ("s3": s3rver behind the checking proxy, "rgw": Ceph's
// gateway); an empty secret is the server's own.
Dienstkonfiguration s3_konfig(const Testserver& s, const std::string& geheimnis = "",
                              const std::string& bucket = "korvane", const std::string& wurzel = "/") {
  return {{"bucket", bucket},  {"access_key_id", s.benutzer()}, {"secret_access_key", geheimnis.empty() ? s.passwort() : geheimnis},
          {"root", wurzel},    {"region", "auto"},        {"endpoint", s.url()}};
}

// One server of each kind per test process, started on first use.
Testserver& server(const std::string& art) {
  static std::map<std::string, std::unique_ptr<Testserver>> laufend;
  auto& s = laufend[art];
  if (!s) s = std::make_unique<Testserver>(art);
  return *s;
}

// The WebDAV servers of the tests: each answers some requests its own way.
const std::vector<std::string> DAV_SERVER = {"webdav", "webdav-nginx", "webdav-rclone"};

// A test's name for a server kind.
std::string servername(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

class Dienst : public ::testing::TestWithParam<std::string> {
 protected:
  Fernspeicher_ptr oeffnen(const Dienstgrenzen& g = {}) {
    auto s = dienstspeicher_bauen(dienst(), konfig(), g);
    EXPECT_TRUE(s.has_value()) << (s ? "" : details(s.error()));
    return s ? *s : nullptr;
  }
  bool dav() const { return GetParam().starts_with("webdav"); }
  // The service the server of the parameter speaks.
  std::string dienst() const { return dav() ? "webdav" : "s3"; }
  Dienstkonfiguration konfig() {
    return dav() ? webdav_konfig(server(GetParam())) : s3_konfig(server(GetParam()));
  }
  // A folder of its own for each test, so tests can share a server.
  std::string ort() const { return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 20); }

  test::TempOrdner lokal_;
};

INSTANTIATE_TEST_SUITE_P(Server, Dienst, ::testing::Values("webdav", "s3", "rgw", "webdav-nginx", "webdav-rclone"),
                         servername);

TEST_P(Dienst, AchtOperationenMitSonderzeichenUndTieferPfad) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->verbindung_pruefen()) << "check";
  const std::string ordner = ort() + "/Ä ö #%+&/tief/tiefer/am tiefsten";
  const std::string datei = ordner + "/Grüße #1 100% a+b & c.txt";
  test::datei_schreiben(lokal_ / "ein.txt", "erster Inhalt");

  ASSERT_TRUE(sp->hochladen(datei, lokal_ / "ein.txt"));
  auto m = sp->metadaten(datei);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, 13u);
  EXPECT_FALSE((*m)->ist_ordner);
  ASSERT_TRUE((*m)->geaendert);
  const auto jetzt = static_cast<std::int64_t>(plattform::TICKS_1601_BIS_1970) +
                     std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() *
                         static_cast<std::int64_t>(plattform::TICKS_PRO_SEKUNDE);
  EXPECT_LT(std::llabs(static_cast<std::int64_t>(*(*m)->geaendert) - jetzt), 120LL * 10000000);

  // The folder above is found as a folder (by its folder form).
  auto mo = sp->metadaten(ordner);
  ASSERT_TRUE(mo && *mo);
  EXPECT_TRUE((*mo)->ist_ordner);

  auto liste = sp->auflisten(ordner);
  ASSERT_TRUE(liste);
  ASSERT_EQ(liste->size(), 1u);
  EXPECT_EQ((*liste)[0].name, "Grüße #1 100% a+b & c.txt");
  EXPECT_EQ((*liste)[0].groesse, 13u);

  ASSERT_TRUE(herunterladen_nach(*sp, datei, lokal_ / "aus.txt"));
  EXPECT_EQ(test::datei_lesen(lokal_ / "aus.txt"), "erster Inhalt");

  // Overwriting, from memory, with a shorter content.
  ASSERT_TRUE(sp->schreiben(datei, bytes("zwei")));
  ASSERT_TRUE(herunterladen_nach(*sp, datei, lokal_ / "aus.txt"));
  EXPECT_EQ(test::datei_lesen(lokal_ / "aus.txt"), "zwei");

  // schreiben also creates the folders it needs.
  ASSERT_TRUE(sp->schreiben(ort() + "/neu/ganz neu/log.txt", bytes("protokoll")));
  ASSERT_TRUE(herunterladen_nach(*sp, ort() + "/neu/ganz neu/log.txt", lokal_ / "log.txt"));
  EXPECT_EQ(test::datei_lesen(lokal_ / "log.txt"), "protokoll");

  ASSERT_TRUE(sp->ordner_anlegen(ordner + "/leer"));
  auto ml = sp->metadaten(ordner + "/leer");
  ASSERT_TRUE(ml && *ml);
  EXPECT_TRUE((*ml)->ist_ordner);

  ASSERT_TRUE(sp->loeschen(datei, false));
  ASSERT_TRUE(sp->loeschen(ordner + "/leer", true));
  auto weg = sp->metadaten(datei);
  ASSERT_TRUE(weg);
  EXPECT_FALSE(*weg);
  auto rest = sp->auflisten(ordner);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

TEST_P(Dienst, LeereUndGrosseDateienKommenUnveraendertZurueck) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  test::datei_schreiben(lokal_ / "leer", "");
  const std::string gross = muster(3 * 1024 * 1024 + 17);  // several buffers of every layer
  test::datei_schreiben(lokal_ / "gross", gross);
  ASSERT_TRUE(sp->hochladen(ort() + "/leer", lokal_ / "leer"));
  ASSERT_TRUE(sp->hochladen(ort() + "/gross", lokal_ / "gross"));

  // An empty remote file makes an empty local file, also over an old one.
  test::datei_schreiben(lokal_ / "aus_leer", "alter Inhalt");
  ASSERT_TRUE(herunterladen_nach(*sp, ort() + "/leer", lokal_ / "aus_leer"));
  EXPECT_EQ(test::datei_lesen(lokal_ / "aus_leer"), "");
  ASSERT_TRUE(herunterladen_nach(*sp, ort() + "/leer", lokal_ / "neu_leer"));
  EXPECT_TRUE(fs::exists(lokal_ / "neu_leer"));
  EXPECT_EQ(fs::file_size(lokal_ / "neu_leer"), 0u);

  ASSERT_TRUE(herunterladen_nach(*sp, ort() + "/gross", lokal_ / "aus_gross"));
  EXPECT_TRUE(test::datei_lesen(lokal_ / "aus_gross") == gross);
  auto m = sp->metadaten(ort() + "/gross");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, gross.size());
}

TEST_P(Dienst, AuflistungUeberSeitenSortiertOhneOrdnerSelbst) {
  Dienstgrenzen g;
  g.s3_seite = 3;  // more entries than one page
  auto sp = oeffnen(g);
  ASSERT_TRUE(sp);
  const std::vector<std::string> namen = {"b", "A", "a", "Z", "é", "_", "Unter/x", "c d", "z"};
  for (const auto& n : namen) ASSERT_TRUE(sp->schreiben(ort() + "/" + n, bytes(n)));
  auto liste = sp->auflisten(ort());
  ASSERT_TRUE(liste) << details(liste.error());
  std::vector<std::string> erhalten;
  for (const auto& e : *liste) erhalten.push_back(e.name + (e.ist_ordner ? "/" : ""));
  EXPECT_EQ(erhalten, (std::vector<std::string>{"A", "Unter/", "Z", "_", "a", "b", "c d", "z", "é"}));
  for (const auto& e : *liste)
    if (!e.ist_ordner) {
      EXPECT_EQ(e.groesse, e.name.size()) << e.name;
    }

  // The base itself lists without its own entry.
  auto basis = sp->auflisten("");
  ASSERT_TRUE(basis);
  bool gefunden = false;
  for (const auto& e : *basis) {
    EXPECT_FALSE(e.name.empty());
    gefunden = gefunden || (e.name == ort() && e.ist_ordner);
  }
  EXPECT_TRUE(gefunden);
}

TEST_P(Dienst, FehlendesGibtKeineMetadatenUndEineLeereListe) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  auto m = sp->metadaten(ort() + "/gibt es nicht");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  auto l = sp->auflisten(ort() + "/gibt es nicht");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());

  // A failed download creates no local file and leaves an existing one alone.
  auto d = herunterladen_nach(*sp, ort() + "/gibt es nicht", lokal_ / "neu");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_NE(details(d.error()).find("404"), std::string::npos) << details(d.error());
  EXPECT_FALSE(fs::exists(lokal_ / "neu"));
  test::datei_schreiben(lokal_ / "alt", "bleibt");
  EXPECT_FALSE(herunterladen_nach(*sp, ort() + "/gibt es nicht", lokal_ / "alt"));
  EXPECT_EQ(test::datei_lesen(lokal_ / "alt"), "bleibt");
}

TEST_P(Dienst, FalscheZugangsdatenScheiternKlarUndOhneGeheimnis) {
  const bool dav = this->dav();
  auto k = dav ? webdav_konfig(server(GetParam()), "falsch-geheim") : s3_konfig(server(GetParam()), "falsch-geheim");
  auto sp = dienstspeicher_bauen(dienst(), k);
  ASSERT_TRUE(sp);
  const auto start = std::chrono::steady_clock::now();
  auto r = (*sp)->verbindung_pruefen();
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  const std::string d = details(r.error());
  EXPECT_NE(d.find(dav ? "HTTP 401" : "SignatureDoesNotMatch"), std::string::npos) << d;
  EXPECT_EQ(d.find("falsch-geheim"), std::string::npos) << d;
  EXPECT_EQ(d.find("127.0.0.1"), std::string::npos) << d;
  // Item operations fail the same way, with the file key.
  auto m = (*sp)->metadaten("x");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().schluessel, "datei.fehler_unbekannt");
}

TEST_P(Dienst, FehlendeWurzelLaesstDiePruefungScheitern) {
  const bool dav = this->dav();
  // Missing endpoint root / missing bucket: the check fails ...
  auto k = dav ? webdav_konfig(server(GetParam()), "geheim", "/dav/gibt-es-nicht")
               : s3_konfig(server(GetParam()), "", "gibt-es-nicht");
  auto sp = dienstspeicher_bauen(dienst(), k);
  ASSERT_TRUE(sp);
  auto r = (*sp)->verbindung_pruefen();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_NE(details(r.error()).find(dav ? "HTTP 404" : "NoSuchBucket"), std::string::npos) << details(r.error());

  // ... an existing, empty one passes.
  if (dav) {
    auto basis = oeffnen();
    ASSERT_TRUE(basis->ordner_anlegen(ort()));
  }
  auto k_leer = dav ? webdav_konfig(server(GetParam()), "geheim", fmt::format("/dav/{}", ort()))
                    : s3_konfig(server(GetParam()), "", "leer");
  auto leer = dienstspeicher_bauen(dienst(), k_leer);
  ASSERT_TRUE(leer);
  auto ok = (*leer)->verbindung_pruefen();
  EXPECT_TRUE(ok) << (ok ? "" : details(ok.error()));
  auto l = (*leer)->auflisten("");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->empty());
}

TEST_P(Dienst, WurzelUnterordnerIstDieBasis) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp->schreiben(ort() + "/innen/datei", bytes("x")));
  auto k = konfig();
  for (auto& [s, w] : k)
    if (s == "root") w = fmt::format("/{}/", ort());
  auto unter = dienstspeicher_bauen(dienst(), k);
  ASSERT_TRUE(unter);
  auto l = (*unter)->auflisten("");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "innen");
  EXPECT_TRUE((*l)[0].ist_ordner);
  auto m = (*unter)->metadaten("innen/datei");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, 1u);
}

// A run uploads on several connections at once: files that land in the same
// new folders at the same moment must all arrive, whichever connection makes
// a folder first, and so must folders made side by side.
TEST_P(Dienst, VerbindungenNebeneinanderInNeueOrdner) {
  constexpr int VERBINDUNGEN = 6, RUNDEN = 12;
  std::vector<Fernspeicher_ptr> verbindungen;
  for (int v = 0; v < VERBINDUNGEN; ++v) verbindungen.push_back(oeffnen());
  for (const auto& v : verbindungen) ASSERT_TRUE(v);
  std::barrier start(VERBINDUNGEN);
  std::vector<std::future<std::vector<std::string>>> laeufe;
  for (int v = 0; v < VERBINDUNGEN; ++v) {
    laeufe.push_back(std::async(std::launch::async, [&, v] {
      std::vector<std::string> fehler;
      for (int r = 0; r < RUNDEN; ++r) {
        const std::string ordner = fmt::format("{}/r{}/a/b", ort(), r);
        start.arrive_and_wait();
        if (auto w = verbindungen[v]->schreiben(fmt::format("{}/datei{}", ordner, v), bytes("x")); !w)
          fehler.push_back(fmt::format("{}/datei{}: {}", ordner, v, details(w.error())));
        if (auto o = verbindungen[v]->ordner_anlegen(ordner + "/leer"); !o)
          fehler.push_back(fmt::format("{}/leer: {}", ordner, details(o.error())));
      }
      return fehler;
    }));
  }
  for (auto& l : laeufe) EXPECT_EQ(l.get(), std::vector<std::string>{});
  for (int r = 0; r < RUNDEN; ++r) {
    auto l = verbindungen[0]->auflisten(fmt::format("{}/r{}/a/b", ort(), r));
    ASSERT_TRUE(l) << details(l.error());
    std::vector<std::string> namen;
    for (const auto& e : *l) namen.push_back(e.name);
    std::vector<std::string> erwartet;
    for (int v = 0; v < VERBINDUNGEN; ++v) erwartet.push_back(fmt::format("datei{}", v));
    erwartet.push_back("leer");
    EXPECT_EQ(namen, erwartet) << r;
  }
}

// The server dies: on the servers a test starts for itself only.
class Dienstausfall : public Dienst {};
INSTANTIATE_TEST_SUITE_P(Server, Dienstausfall, ::testing::Values("webdav", "s3"));

TEST_P(Dienstausfall, GestorbenerServerGibtEinenFehlerUndHaengtNicht) {
  // A server of its own: it is killed in mid-transfer.
  Testserver eigener(GetParam());
  const bool dav = this->dav();
  Dienstgrenzen g;
  g.langsam_sekunden = 20;  // a hang would end here at the latest
  auto sp = dienstspeicher_bauen(dienst(), dav ? webdav_konfig(eigener) : s3_konfig(eigener), g);
  ASSERT_TRUE(sp);
  constexpr std::uintmax_t GROSS = 1ULL << 30;
  const fs::path bucket = eigener.ordner() / "s3" / "korvane";  // s3rver's files of the bucket
  std::future<std::expected<void, Meldung>> laeuft;
  if (dav) {
    // Download of a large (sparse) file on the server; killed once bytes arrive.
    { std::ofstream(eigener.daten() / "gross.bin"); }
    fs::resize_file(eigener.daten() / "gross.bin", GROSS);
    laeuft = std::async(std::launch::async, [&]() -> std::expected<void, Meldung> {
      if (auto r = herunterladen_nach(**sp, "gross.bin", lokal_ / "gross"); !r) return std::unexpected(r.error());
      return {};
    });
    const fs::path teil = lokal_ / "gross.korvane-teil";
    for (int i = 0; i < 10000 && !(fs::exists(teil) && fs::file_size(teil) > 0); ++i)
      std::this_thread::sleep_for(1ms);
    eigener.stoppen();
  } else {
    // Upload of a large (sparse) file over an older copy; the proxy dies
    // under it once the server has received part of the body.
    ASSERT_TRUE((*sp)->schreiben("gross.bin", bytes("die alte Fassung")));
    { std::ofstream(lokal_ / "gross.bin"); }
    fs::resize_file(lokal_ / "gross.bin", GROSS);
    laeuft = std::async(std::launch::async, [&] { return (*sp)->hochladen("gross.bin", lokal_ / "gross.bin"); });
    const auto empfangen = [&] {
      std::error_code f;
      for (auto it = fs::recursive_directory_iterator(bucket, f); !f && it != fs::recursive_directory_iterator();
           it.increment(f))
        if (it->is_regular_file(f) && it->file_size(f) > (1U << 20)) return true;
      return false;
    };
    for (int i = 0; i < 30000 && !empfangen() && laeuft.wait_for(0s) != std::future_status::ready; ++i)
      std::this_thread::sleep_for(1ms);
    std::istringstream pids(eigener.wert("pids"));
    std::string proxy;
    pids >> proxy;
    eigener.hart_beenden(proxy);
  }
  ASSERT_EQ(laeuft.wait_for(60s), std::future_status::ready) << "the transfer hangs";
  auto r = laeuft.get();
  ASSERT_FALSE(r) << "a transfer cut off counts as success";
  EXPECT_EQ(r.error().schluessel, "datei.fehler_unbekannt");
  if (dav) {
    // Neither a torn file under the final name nor the part file stays.
    EXPECT_FALSE(fs::exists(lokal_ / "gross"));
    EXPECT_FALSE(fs::exists(lokal_ / "gross.korvane-teil"));
  } else {
    // The object keeps its older copy: a cut-off body is never stored.
    EXPECT_TRUE(test::datei_lesen(bucket / "gross.bin._S3rver_object") == "die alte Fassung");
  }
  // The next request fails at once, too.
  auto c = (*sp)->verbindung_pruefen();
  EXPECT_FALSE(c);
}

// An upload cut off by the server's end: whatever the server had received
// never stands under the file's name, and the older copy stays there.
// (rclone's server writes a PUT's body straight into the file it names.)
// What the WebDAV servers alone are asked (S3's cut upload is in
// GestorbenerServerGibtEinenFehlerUndHaengtNicht).
class DienstWebdavServer : public Dienst {};
INSTANTIATE_TEST_SUITE_P(Server, DienstWebdavServer, ::testing::Values("webdav", "webdav-nginx", "webdav-rclone"),
                         servername);

TEST_P(DienstWebdavServer, AbgerissenesHochladenLaesstDieAlteFassung) {
  Testserver eigener(GetParam());
  Dienstgrenzen g;
  g.langsam_sekunden = 20;
  auto sp = dienstspeicher_bauen(dienst(), webdav_konfig(eigener), g);
  ASSERT_TRUE(sp);
  ASSERT_TRUE((*sp)->schreiben("gross.bin", bytes("die alte Fassung")));
  { std::ofstream(lokal_ / "gross.bin"); }
  fs::resize_file(lokal_ / "gross.bin", 1ULL << 30);
  auto laeuft = std::async(std::launch::async, [&] { return (*sp)->hochladen("gross.bin", lokal_ / "gross.bin"); });
  // Part of the body has arrived somewhere in the server's folders (its
  // data, its temporary files).
  const auto empfangen = [&] {
    std::error_code f;
    for (auto it = fs::recursive_directory_iterator(eigener.ordner(), f);
         !f && it != fs::recursive_directory_iterator(); it.increment(f))
      if (it->is_regular_file(f) && it->file_size(f) > (1U << 20)) return true;
    return false;
  };
  for (int i = 0; i < 30000 && !empfangen() && laeuft.wait_for(0s) != std::future_status::ready; ++i)
    std::this_thread::sleep_for(1ms);
  eigener.anhalten();
  eigener.stoppen();
  ASSERT_EQ(laeuft.wait_for(60s), std::future_status::ready) << "the transfer hangs";
  EXPECT_FALSE(laeuft.get()) << "a transfer cut off counts as success";
  const std::string dort = test::datei_lesen(eigener.daten() / "gross.bin");
  EXPECT_TRUE(dort == "die alte Fassung") << dort.size() << " bytes under the file's name";
}

// The address as the user wrote it: a raw space or umlaut in its path is
// sent encoded; an address that names a file fails the check, as a missing
// one does (some servers answer for a file asked as a folder).
TEST_P(DienstWebdavServer, AdresseMitLeerzeichenUmlautOderAufEineDatei) {
  auto& s = server(GetParam());
  const std::string ordner = "Grüße an alle " + ort();
  auto k = webdav_konfig(s, "geheim", "/dav/" + ordner);
  {
    auto basis = oeffnen();
    ASSERT_TRUE(basis->ordner_anlegen(ordner));
    ASSERT_TRUE(basis->schreiben(ort() + "-datei", bytes("eine Datei")));
  }
  auto sp = dienstspeicher_bauen("webdav", k);
  ASSERT_TRUE(sp) << details(sp.error());
  auto p = (*sp)->verbindung_pruefen();
  ASSERT_TRUE(p) << details(p.error());
  ASSERT_TRUE((*sp)->schreiben("unter/ä b.txt", bytes("drin")));
  EXPECT_EQ(test::datei_lesen(s.daten() / ordner / "unter" / "ä b.txt"), "drin");

  auto datei = dienstspeicher_bauen("webdav", webdav_konfig(s, "geheim", "/dav/" + ort() + "-datei"));
  ASSERT_TRUE(datei);
  auto d = (*datei)->verbindung_pruefen();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().schluessel, "fehler.ziel_nicht_erreichbar");
  // (apache answers 404 for the file asked as a folder.)
  const std::string warum = details(d.error());
  EXPECT_TRUE(warum.find("names a file") != std::string::npos || warum.find("HTTP 404") != std::string::npos) << warum;

  // A host no address can hold is named as the fault.
  auto host = dienstspeicher_bauen("webdav", {{"endpoint", "http://127.0.0 .1/dav"}, {"root", "/"}});
  ASSERT_FALSE(host);
  EXPECT_NE(details(host.error()).find("host part"), std::string::npos) << details(host.error());
}

TEST(DienstTls, SelbstSigniertesZertifikatWirdAbgelehnt) {
  Testserver tls("tls");
  const std::string https = "https://127.0.0.1:" + tls.wert("port");
  auto dav = dienstspeicher_bauen("webdav", {{"endpoint", https + "/dav"}, {"root", "/"}});
  auto s3 = dienstspeicher_bauen("s3", {{"bucket", "b"}, {"access_key_id", "k"}, {"secret_access_key", "s"},
                                        {"root", "/"}, {"region", "auto"}, {"endpoint", https}});
  for (auto* sp : {&dav, &s3}) {
    ASSERT_TRUE(*sp);
    auto r = (**sp)->verbindung_pruefen();
    ASSERT_FALSE(r);
    EXPECT_NE(details(r.error()).find("certificate"), std::string::npos) << details(r.error());
  }
}

// An S3 storage on the test server that sends a file above 6 MiB in parts
// of 5 MiB.
auto s3_in_teilen(const Testserver& s) {
  Dienstgrenzen g;
  g.s3_einzel_max = 6ULL << 20;
  g.s3_teil_min = 5ULL << 20;
  return dienstspeicher_bauen("s3", s3_konfig(s), g);
}

TEST(DienstS3, GrosseDateiGehtInTeilenHoch) {
  auto& s = server("s3");
  auto sp = s3_in_teilen(s);
  ASSERT_TRUE(sp);
  test::TempOrdner lokal;
  const std::string inhalt = muster(12 * 1024 * 1024 + 5);  // three parts: 5, 5 and 2 MiB
  test::datei_schreiben(lokal / "gross", inhalt);
  auto r = (*sp)->hochladen("teile/gross", lokal / "gross");
  ASSERT_TRUE(r) << details(r.error());
  ASSERT_TRUE(herunterladen_nach(**sp, "teile/gross", lokal / "zurueck"));
  EXPECT_TRUE(test::datei_lesen(lokal / "zurueck") == inhalt);
  const std::string log = test::datei_lesen(s.ordner() / "proxy.log");
  EXPECT_NE(log.find("POST /korvane/teile/gross?uploads= 200"), std::string::npos) << log;
  EXPECT_NE(log.find("PUT /korvane/teile/gross?partNumber=3&uploadId="), std::string::npos) << log;
  EXPECT_EQ(log.find("partNumber=4"), std::string::npos) << log;
  EXPECT_EQ(log.find(" 403 "), std::string::npos) << log;
}

// While it lives, the S3 test server's proxy damages every PUT body on its
// way to the server ("aendern": one byte flipped, "kuerzen": cut in half).
class Beschaedigung {
 public:
  Beschaedigung(const Testserver& s, const std::string& modus) : datei_(s.ordner() / "proxy.modus") {
    test::datei_schreiben(datei_, modus);
  }
  ~Beschaedigung() { fs::remove(datei_); }
  Beschaedigung(const Beschaedigung&) = delete;
  Beschaedigung& operator=(const Beschaedigung&) = delete;

 private:
  fs::path datei_;
};

// The connection breaks in the middle of the second part: that part goes
// again, alone, and the upload completes with the parts sent before.
TEST(DienstS3, VerbindungImTeilGetrenntSetztMitDiesemTeilFort) {
  auto& s = server("s3");
  auto sp = s3_in_teilen(s);
  ASSERT_TRUE(sp);
  test::TempOrdner lokal;
  const std::string inhalt = muster(12 * 1024 * 1024 + 5);
  test::datei_schreiben(lokal / "gross", inhalt);
  {
    Beschaedigung b(s, "teil-trennen");
    auto r = (*sp)->hochladen("getrennt/gross", lokal / "gross");
    ASSERT_TRUE(r) << details(r.error());
  }
  ASSERT_TRUE(herunterladen_nach(**sp, "getrennt/gross", lokal / "zurueck"));
  EXPECT_TRUE(test::datei_lesen(lokal / "zurueck") == inhalt);
  const std::string log = test::datei_lesen(s.ordner() / "proxy.log");
  EXPECT_EQ(test::vorkommen(log, "POST /korvane/getrennt/gross?uploads= 200"), 1u) << log;
  EXPECT_EQ(test::vorkommen(log, "PUT /korvane/getrennt/gross?partNumber=1&"), 1u) << log;
  EXPECT_EQ(test::vorkommen(log, "PUT /korvane/getrennt/gross?partNumber=2&"), 2u) << log;
  EXPECT_EQ(test::vorkommen(log, " cut after "), 1u) << log;
  EXPECT_EQ(test::vorkommen(log, "PUT /korvane/getrennt/gross?partNumber=3&"), 1u) << log;
}

TEST(DienstS3, UnterwegsBeschaedigterKoerperWirdAbgelehntUndDasAlteBleibt) {
  auto& s = server("s3");
  auto sp = s3_in_teilen(s);
  ASSERT_TRUE(sp);
  test::TempOrdner lokal;
  struct Fall {
    const char* name;
    std::string neu;
    bool aus_datei;
  };
  const std::vector<Fall> faelle = {
      {"datei", "die neue, längere Fassung", true},
      {"speicher", "die neue Fassung aus dem Speicher", false},
      {"teile", muster(11 * 1024 * 1024), true},  // two parts
  };
  for (const char* modus : {"aendern", "kuerzen"}) {
    for (const Fall& f : faelle) {
      const std::string pfad = fmt::format("beschaedigt/{}-{}", modus, f.name);
      SCOPED_TRACE(pfad);
      ASSERT_TRUE((*sp)->schreiben(pfad, bytes("die alte Fassung")));
      test::datei_schreiben(lokal / "neu", f.neu);
      std::expected<void, Meldung> r;
      {
        Beschaedigung b(s, modus);
        r = f.aus_datei ? (*sp)->hochladen(pfad, lokal / "neu") : (*sp)->schreiben(pfad, bytes(f.neu));
      }
      EXPECT_FALSE(r) << "a damaged body was stored";
      ASSERT_TRUE(herunterladen_nach(**sp, pfad, lokal / "zurueck"));
      EXPECT_EQ(test::datei_lesen(lokal / "zurueck"), "die alte Fassung");
      // Undamaged, the same upload goes through.
      r = f.aus_datei ? (*sp)->hochladen(pfad, lokal / "neu") : (*sp)->schreiben(pfad, bytes(f.neu));
      ASSERT_TRUE(r) << details(r.error());
      ASSERT_TRUE(herunterladen_nach(**sp, pfad, lokal / "zurueck"));
      EXPECT_TRUE(test::datei_lesen(lokal / "zurueck") == f.neu);
    }
  }
}

TEST(DienstS3, NurNeuSchreibtNieUeberEinVorhandenesObjekt) {
  auto& s = server("s3");
  auto sp = s3_in_teilen(s);
  ASSERT_TRUE(sp);
  EXPECT_TRUE((*sp)->bedingt_schreibbar());
  test::TempOrdner lokal;
  for (const auto& [name, groesse] : {std::pair{"klein", std::size_t{5}}, std::pair{"teile", std::size_t{11} << 20}}) {
    SCOPED_TRACE(name);
    const std::string pfad = fmt::format("bedingt/{}", name);
    const std::string erste = muster(groesse), zweite = std::string(groesse, 'z');
    test::datei_schreiben(lokal / "erste", erste);
    test::datei_schreiben(lokal / "zweite", zweite);
    // Nothing there: written.
    auto r = (*sp)->hochladen_wenn_neu(pfad, lokal / "erste");
    ASSERT_TRUE(r) << details(r.error());
    EXPECT_TRUE(*r);
    // Something there: refused as "present", and the object is untouched.
    r = (*sp)->hochladen_wenn_neu(pfad, lokal / "zweite");
    ASSERT_TRUE(r) << details(r.error());
    EXPECT_FALSE(*r);
    ASSERT_TRUE(herunterladen_nach(**sp, pfad, lokal / "zurueck"));
    EXPECT_TRUE(test::datei_lesen(lokal / "zurueck") == erste);
  }
  // The refused multipart upload was aborted: no parts stay on the server.
  const fs::path uploads = s.ordner() / "s3" / "korvane" / "._S3rver_uploads";
  EXPECT_TRUE(!fs::exists(uploads) || fs::is_empty(uploads));
}

TEST(DienstS3, OrdnerDerNurOrdnerEnthaeltWirdAufgelistet) {
  // "c" holds no key of its own, only the folder "d" (and "d" only "e");
  // every page size, so that pages end on a folder as well as on a file.
  auto sp0 = dienstspeicher_bauen("s3", s3_konfig(server("s3")));
  ASSERT_TRUE(sp0);
  for (const char* k : {"nur/a.txt", "nur/c/d/e/f.txt", "nur/c/d/g/h.txt", "nur/c0.txt", "nur/b/x.txt"})
    ASSERT_TRUE((*sp0)->schreiben(k, bytes("x"))) << k;
  for (std::uint32_t seite : {1U, 2U, 3U, 1000U}) {
    SCOPED_TRACE(seite);
    Dienstgrenzen g;
    g.s3_seite = seite;
    auto sp = dienstspeicher_bauen("s3", s3_konfig(server("s3")), g);
    ASSERT_TRUE(sp);
    const auto namen = [&](const std::string& ordner) {
      std::vector<std::string> n;
      auto l = (*sp)->auflisten(ordner);
      EXPECT_TRUE(l) << details(l.error());
      if (l)
        for (const auto& e : *l) n.push_back(e.name + (e.ist_ordner ? "/" : ""));
      return n;
    };
    EXPECT_EQ(namen("nur"), (std::vector<std::string>{"a.txt", "b/", "c/", "c0.txt"}));
    EXPECT_EQ(namen("nur/c"), (std::vector<std::string>{"d/"}));
    EXPECT_EQ(namen("nur/c/d"), (std::vector<std::string>{"e/", "g/"}));
  }
}

TEST(DienstS3, OrdnerOhneMarkierungWirdGefunden) {
  auto sp = dienstspeicher_bauen("s3", s3_konfig(server("s3")));
  ASSERT_TRUE(sp);
  // Uploads write no folder markers; the folder is found through its keys.
  ASSERT_TRUE((*sp)->schreiben("ohne/marke/datei", bytes("x")));
  for (const char* ordner : {"ohne", "ohne/marke"}) {
    auto m = (*sp)->metadaten(ordner);
    ASSERT_TRUE(m && *m) << ordner;
    EXPECT_TRUE((*m)->ist_ordner) << ordner;
  }
  auto l = (*sp)->auflisten("ohne");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "marke");
  EXPECT_TRUE((*l)[0].ist_ordner);
  auto m = (*sp)->metadaten("ohn");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

TEST(DienstS3, UnsichereNamenWerdenUebergangen) {
  auto sp = dienstspeicher_bauen("s3", s3_konfig(server("s3")));
  ASSERT_TRUE(sp);
  // A key with a ".." piece: listed as a folder "..", which is never handed on.
  for (const char* k : {"unsicher/../boese", "unsicher/gut"})
    ASSERT_TRUE((*sp)->schreiben(k, bytes("x"))) << k;
  auto l = (*sp)->auflisten("unsicher");
  ASSERT_TRUE(l) << details(l.error());
  std::vector<std::string> namen;
  for (const auto& e : *l) namen.push_back(e.name);
  EXPECT_EQ(namen, std::vector<std::string>{"gut"});
  // The key is there, under its own name.
  auto m = (*sp)->metadaten("unsicher/../boese");
  ASSERT_TRUE(m && *m);
  EXPECT_FALSE((*m)->ist_ordner);
}

// What every S3 server must do alike: s3rver behind the checking proxy, and
// Ceph's RADOS Gateway, a server this project did not write.
class S3Server : public Dienst {};
INSTANTIATE_TEST_SUITE_P(Server, S3Server, ::testing::Values("s3", "rgw"));

// Empty, small and multipart uploads under `ueberschreiben: nie`: what
// another writer put there first stays; a free key is written.
TEST_P(S3Server, GrosseDateiInTeilenUndNurNeuGegenEinenAnderenSchreiber) {
  auto sp = s3_in_teilen(server(GetParam()));
  ASSERT_TRUE(sp);
  auto anderer = oeffnen();
  ASSERT_TRUE(anderer);
  for (const auto& [name, groesse] : {std::pair{"leer", std::size_t{0}}, std::pair{"klein", std::size_t{5}},
                                      std::pair{"teile", std::size_t{11} << 20}}) {
    SCOPED_TRACE(name);
    const std::string inhalt = muster(groesse);
    test::datei_schreiben(lokal_ / name, inhalt);
    const std::string belegt = fmt::format("{}/belegt/{}", ort(), name), frei = fmt::format("{}/frei/{}", ort(), name);
    ASSERT_TRUE(anderer->schreiben(belegt, bytes("vom anderen")));
    auto r = (*sp)->hochladen_wenn_neu(belegt, lokal_ / name);
    ASSERT_TRUE(r) << details(r.error());
    EXPECT_FALSE(*r);
    ASSERT_TRUE(herunterladen_nach(**sp, belegt, lokal_ / "zurueck"));
    EXPECT_TRUE(test::datei_lesen(lokal_ / "zurueck") == "vom anderen");

    r = (*sp)->hochladen_wenn_neu(frei, lokal_ / name);
    ASSERT_TRUE(r) << details(r.error());
    EXPECT_TRUE(*r);
    ASSERT_TRUE(herunterladen_nach(**sp, frei, lokal_ / "zurueck"));
    EXPECT_TRUE(test::datei_lesen(lokal_ / "zurueck") == inhalt);
    auto m = (*sp)->metadaten(frei);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->groesse, groesse);
  }
}

// More keys in one folder than one listing page holds (1,000).
TEST_P(S3Server, VieleSchluesselInEinemOrdnerUeberSeiten) {
  constexpr int VERBINDUNGEN = 8, SCHLUESSEL = 1010;
  std::vector<Fernspeicher_ptr> verbindungen;
  for (int v = 0; v < VERBINDUNGEN; ++v) verbindungen.push_back(oeffnen());
  for (const auto& v : verbindungen) ASSERT_TRUE(v);
  std::vector<std::future<std::string>> laeufe;
  for (int v = 0; v < VERBINDUNGEN; ++v)
    laeufe.push_back(std::async(std::launch::async, [&, v]() -> std::string {
      for (int i = v; i < SCHLUESSEL; i += VERBINDUNGEN)
        if (auto w = verbindungen[v]->schreiben(fmt::format("{}/viele/{:04}", ort(), i), bytes("x")); !w)
          return details(w.error());
      return "";
    }));
  for (auto& l : laeufe) EXPECT_EQ(l.get(), "");
  auto liste = verbindungen[0]->auflisten(ort() + "/viele");
  ASSERT_TRUE(liste) << details(liste.error());
  ASSERT_EQ(liste->size(), static_cast<std::size_t>(SCHLUESSEL));
  for (int i = 0; i < SCHLUESSEL; ++i) EXPECT_EQ((*liste)[i].name, fmt::format("{:04}", i));
}

// Names that need encoding in a URL or a signature, as folder and file.
TEST_P(S3Server, NamenMitSonderzeichen) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::vector<std::string> namen = {"mit Leerzeichen", "Ümläute äöü", "a+b", "100 %", "#1", "frage?",
                                          "a&b", "x=y", "~tilde", "it's", "alle + % # ? & = ~ '"};
  for (const auto& n : namen) ASSERT_TRUE(sp->schreiben(ort() + "/" + n + "/" + n, bytes(n))) << n;
  auto liste = sp->auflisten(ort());
  ASSERT_TRUE(liste) << details(liste.error());
  std::vector<std::string> erhalten, erwartet = namen;
  for (const auto& e : *liste) erhalten.push_back(e.name + (e.ist_ordner ? "/" : ""));
  for (auto& n : erwartet) n += "/";
  std::sort(erwartet.begin(), erwartet.end());
  EXPECT_EQ(erhalten, erwartet);
  for (const auto& n : namen) {
    SCOPED_TRACE(n);
    auto innen = sp->auflisten(ort() + "/" + n);
    ASSERT_TRUE(innen) << details(innen.error());
    ASSERT_EQ(innen->size(), 1u);
    EXPECT_EQ((*innen)[0].name, n);
    ASSERT_TRUE(herunterladen_nach(*sp, ort() + "/" + n + "/" + n, lokal_ / "zurueck"));
    EXPECT_EQ(test::datei_lesen(lokal_ / "zurueck"), n);
    ASSERT_TRUE(sp->loeschen(ort() + "/" + n + "/" + n, false));
  }
  auto rest = sp->auflisten(ort());
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->empty());
}

// Deleting a folder's keys leaves the keys beside it that share its name's
// beginning ("x-y", "x.txt", "xa" beside "x/").
TEST_P(S3Server, LoeschenLaesstNachbarnStehen) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  for (const char* n : {"x/a", "x/leer/", "x-y", "x.txt", "xa"}) {
    const std::string pfad = ort() + "/" + n;
    if (pfad.ends_with('/')) ASSERT_TRUE(sp->ordner_anlegen(pfad.substr(0, pfad.size() - 1)));
    else ASSERT_TRUE(sp->schreiben(pfad, bytes(n)));
  }
  ASSERT_TRUE(sp->loeschen(ort() + "/x/a", false));
  ASSERT_TRUE(sp->loeschen(ort() + "/x/leer", true));
  ASSERT_TRUE(sp->loeschen(ort() + "/x", true));
  auto liste = sp->auflisten(ort());
  ASSERT_TRUE(liste) << details(liste.error());
  std::vector<std::string> erhalten;
  for (const auto& e : *liste) erhalten.push_back(e.name + (e.ist_ordner ? "/" : ""));
  EXPECT_EQ(erhalten, (std::vector<std::string>{"x-y", "x.txt", "xa"}));
  auto m = sp->metadaten(ort() + "/x");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
}

TEST(DienstWebdav, NamenAusDemServerordner) {
  auto& s = server("webdav");
  auto sp = dienstspeicher_bauen("webdav", webdav_konfig(s));
  ASSERT_TRUE(sp);
  const fs::path ordner = s.daten() / "namen";
  fs::create_directories(ordner);
  test::datei_schreiben(ordner / "a\\b", "1");             // '\' is an ordinary character
  test::datei_schreiben(ordner / "kaputt\xff.txt", "22");  // not UTF-8
  fs::permissions(ordner, fs::perms::all);
  auto l = (*sp)->auflisten("namen");
  ASSERT_TRUE(l) << details(l.error());
  std::vector<std::string> namen;
  for (const auto& e : *l) namen.push_back(e.name);
  EXPECT_EQ(namen, (std::vector<std::string>{"a\\b", "kaputt\xEF\xBF\xBD.txt"}));
  ASSERT_TRUE(herunterladen_nach(**sp, "namen/a\\b", fs::path(s.ordner()) / "zurueck"));
  EXPECT_EQ(test::datei_lesen(s.ordner() / "zurueck"), "1");
}

// An upload only while nothing is at the path, as the server decides when
// it writes (also where it ignores "If-None-Match: *"): a file or folder
// there is left as it is; a new file is written, with the folders above it.
TEST(DienstWebdav, HochladenWennNeuLaesstVorhandenesStehen) {
  for (const std::string& art : DAV_SERVER) {
    SCOPED_TRACE(art);
    auto sp = dienstspeicher_bauen("webdav", webdav_konfig(server(art)));
    ASSERT_TRUE(sp);
    EXPECT_TRUE((*sp)->bedingt_schreibbar());
    test::TempOrdner lokal;
    test::datei_schreiben(lokal / "f", "eigener Inhalt");
    ASSERT_TRUE((*sp)->ordner_anlegen("wennneu"));
    ASSERT_TRUE((*sp)->schreiben("wennneu/da", bytes("vom anderen")));
    for (const std::string ziel : {"wennneu/da", "wennneu"}) {
      auto h = (*sp)->hochladen_wenn_neu(ziel, lokal / "f");
      ASSERT_TRUE(h) << ziel << ": " << details(h.error());
      EXPECT_FALSE(*h) << ziel;
    }
    EXPECT_EQ(test::datei_lesen(server(art).daten() / "wennneu" / "da"), "vom anderen");
    auto n = (*sp)->hochladen_wenn_neu("wennneu/tief/neu", lokal / "f");
    ASSERT_TRUE(n) << details(n.error());
    EXPECT_TRUE(*n);
    EXPECT_EQ(test::datei_lesen(server(art).daten() / "wennneu" / "tief" / "neu"), "eigener Inhalt");
    // No part file stays behind.
    std::vector<std::string> dateien;
    for (const auto& e : fs::recursive_directory_iterator(server(art).daten() / "wennneu"))
      if (e.is_regular_file()) dateien.push_back(e.path().lexically_relative(server(art).daten()).string());
    std::sort(dateien.begin(), dateien.end());
    EXPECT_EQ(dateien, (std::vector<std::string>{"wennneu/da", "wennneu/tief/neu"}));
  }
}

// A folder a listing found missing is made before the first file goes into
// it: nginx, which answers such a PUT with 500 and notes the failed rename
// in its log, never sees one.
TEST(DienstWebdav, OrdnerDenDieAuflistungVermissteEntstehtVorDemHochladen) {
  auto& s = server("webdav-nginx");
  auto sp = dienstspeicher_bauen("webdav", webdav_konfig(s));
  ASSERT_TRUE(sp);
  auto leer = (*sp)->auflisten("vermisst/a/b");
  ASSERT_TRUE(leer);
  EXPECT_TRUE(leer->empty());
  test::TempOrdner lokal;
  test::datei_schreiben(lokal / "f", "Inhalt");
  const fs::path log = s.ordner() / "nginx-fehler.log";
  const std::string vorher = fs::exists(log) ? test::datei_lesen(log) : std::string();
  // A second connection of the same backend uploads, as in a run.
  auto zweite = (*sp)->zweitverbindung({});
  ASSERT_TRUE(zweite);
  ASSERT_TRUE(zweite->hochladen("vermisst/a/b/f", lokal / "f"));
  EXPECT_EQ(test::datei_lesen(s.daten() / "vermisst" / "a" / "b" / "f"), "Inhalt");
  const std::string nachher = fs::exists(log) ? test::datei_lesen(log) : std::string();
  EXPECT_EQ(nachher.substr(std::min(vorher.size(), nachher.size())).find("PUT /dav/vermisst"), std::string::npos)
      << nachher;
}

// Another writer: just before each upload it puts a file of its own at the
// upload's path, over a connection of its own.
class Zuvorkommer final : public Fernspeicher_weiterleitung {
 public:
  Zuvorkommer(Fernspeicher_ptr innen, Fernspeicher_ptr fremd, std::shared_ptr<std::mutex> sperre)
      : Fernspeicher_weiterleitung(std::move(innen)), fremd_(std::move(fremd)), sperre_(std::move(sperre)) {}

  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    zuvorkommen(pfad);
    return Fernspeicher_weiterleitung::hochladen(pfad, datei);
  }
  std::expected<bool, Meldung> hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) override {
    zuvorkommen(pfad);
    return Fernspeicher_weiterleitung::hochladen_wenn_neu(pfad, datei);
  }
  Fernspeicher_ptr zweitverbindung(std::stop_token abbruch) override {
    auto zweite = innen_->zweitverbindung(abbruch);
    return zweite ? std::make_shared<Zuvorkommer>(std::move(zweite), fremd_, sperre_) : nullptr;
  }

 private:
  void zuvorkommen(std::string_view pfad) {
    std::lock_guard l(*sperre_);
    EXPECT_TRUE(fremd_->schreiben(pfad, bytes("vom anderen")));
  }
  Fernspeicher_ptr fremd_;
  std::shared_ptr<std::mutex> sperre_;
};

// With "never overwrite", a file that was not there when the run looked but
// that another writer put there before the upload is left as it is and
// booked as present, on one connection and on several.
TEST(DienstWebdav, NieUeberschreibenLaesstDieDateiEinesAnderenStehen) {
  for (const std::string& art : DAV_SERVER)
  for (const std::size_t uebertragungen : {std::size_t{1}, std::size_t{4}}) {
    SCOPED_TRACE(art);
    test::Fernlauf l;
    const std::string basis = fmt::format("zuvor{}", uebertragungen);
    l.profil.ziel.pfad = basis;
    ASSERT_TRUE(profil_speichern(l.daten, l.profil));
    l.grenzen.uebertragungen = uebertragungen;
    const std::vector<std::string> namen = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
    for (const auto& n : namen) test::datei_schreiben(l.q / n, "eigener Inhalt");
    auto fremd = dienstspeicher_bauen("webdav", webdav_konfig(server(art)));
    ASSERT_TRUE(fremd);
    const Speicherfabrik fabrik = [&](const Profil&, const Zielgeheimnis&,
                                      const Cloudzugang&) -> std::expected<Fernspeicher_ptr, Meldung> {
      auto sp = dienstspeicher_bauen("webdav", webdav_konfig(server(art)));
      if (!sp) return std::unexpected(sp.error());
      return std::make_shared<Zuvorkommer>(*sp, *fremd, std::make_shared<std::mutex>());
    };
    auto sperre = l.daten.lauf_sperren();
    ASSERT_TRUE(sperre);
    const Laufoptionen o = l.optionen(*sperre, Ueberschreiben::nie);
    Laufrahmen rahmen(l.daten, l.profil, l.b, Vorgang::sicherung);
    const Laufergebnis e = rahmen.beenden(fern_sichern(l.profil, o, rahmen.kontext(), fabrik, l.grenzen));
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << uebertragungen;
    EXPECT_EQ(e.summen.vorhanden, namen.size()) << uebertragungen;
    EXPECT_EQ(e.summen.kopiert, 0u) << uebertragungen;
    for (const auto& n : namen)
      EXPECT_EQ(test::datei_lesen(server(art).daten() / basis / "q" / n), "vom anderen") << n;
  }
}

TEST(Dienstfabrik, CloudDiensteUndFehlendeAngaben) {
  const std::vector<std::pair<std::string, Dienstkonfiguration>> falsch = {
      {"ftp", {}},
      {"webdav", {{"root", "/"}}},
      {"webdav", {{"endpoint", "ftp://x"}, {"root", "/"}}},
      {"s3", {{"access_key_id", "k"}, {"secret_access_key", "s"}, {"root", "/"}}},
      {"s3", {{"bucket", "b"}, {"secret_access_key", "s"}, {"root", "/"}}},
      {"s3", {{"bucket", "b"}, {"access_key_id", "k"}, {"root", "/"}}},
  };
  for (const auto& [dienst, paare] : falsch) {
    auto r = dienstspeicher_bauen(dienst, paare);
    ASSERT_FALSE(r) << dienst;
    EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  }
  // Building sends nothing: an address nobody listens on is fine until used.
  EXPECT_TRUE(dienstspeicher_bauen("webdav", {{"endpoint", "http://127.0.0.1:9/dav"}, {"root", "/"}}));
}

// OneDrive and Dropbox take two names that differ only in case for one item;
// the others tell them apart. None keeps names as bytes.
TEST(Dienstfabrik, GrossUndKleinschreibung) {
  const Dienstkonfiguration cloud = {{"refresh_token", "r"}, {"client_id", "i"}, {"client_secret", "s"}, {"root", "/"}};
  const std::vector<std::tuple<std::string, Dienstkonfiguration, bool>> faelle = {
      {"webdav", {{"endpoint", "http://127.0.0.1:9/dav"}, {"root", "/"}}, false},
      {"s3", {{"bucket", "b"}, {"access_key_id", "k"}, {"secret_access_key", "s"}, {"root", "/"}}, false},
      {"gdrive", cloud, false},
      {"onedrive", cloud, true},
      {"dropbox", cloud, true},
  };
  for (const auto& [dienst, paare, gleich] : faelle) {
    auto sp = dienstspeicher_bauen(dienst, paare);
    ASSERT_TRUE(sp) << dienst;
    EXPECT_EQ((*sp)->gross_klein_gleich(), gleich) << dienst;
    EXPECT_FALSE((*sp)->namen_als_bytes()) << dienst;
  }
}

TEST(Dienstfabrik, ZweiSpeicherTeilenEineLaufzeit) {
  auto* vorher = &netzwerk_laufzeit();
  auto a = dienstspeicher_bauen("webdav", {{"endpoint", "http://127.0.0.1:9/dav"}, {"root", "/"}});
  auto b = dienstspeicher_bauen("s3", {{"bucket", "b"}, {"access_key_id", "k"}, {"secret_access_key", "s"}, {"root", "/"}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(&netzwerk_laufzeit(), vorher);
}

}  // namespace
}  // namespace korvane
