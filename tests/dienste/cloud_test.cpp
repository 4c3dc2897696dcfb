// OneDrive, Dropbox and Google Drive against loopback stand-ins of their APIs
// and token endpoints (tests/server/cloud/fake.py, https on a test CA): the
// eight operations, paging, upload sessions, throttling, token refresh and
// the faults the services show.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../fern/fernlauf.hpp"
#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "attrappe.hpp"
#include "diensthilfe.hpp"
#include "testhilfe.hpp"
#include "testserver.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::details;
using test::muster;
using test::Testserver;
using test::anfragen;
using test::fake;
using test::logstand;
using test::steuern;
using test::zaehlen;

std::string kurz(const std::string& dienst) { return dienst == "onedrive" ? "od" : dienst == "dropbox" ? "db" : "gd"; }

Dienstkonfiguration konfig(const std::string& dienst) {
  const std::string k = kurz(dienst);
  Dienstkonfiguration p = {{"refresh_token", "rt-" + k}, {"client_id", "id-" + k}};
  if (dienst != "onedrive") p.emplace_back("client_secret", "geheim-" + k);
  p.emplace_back("root", "/");
  return p;
}

// No error text may hold a token, the refresh token or the client secret.
void ohne_geheimnisse(const std::string& text) {
  for (const char* g : {"rt-", "at-", "geheim-", "Bearer "}) EXPECT_EQ(text.find(g), std::string::npos) << text;
}

std::vector<std::string> namen(const std::vector<Ferneintrag>& l) {
  std::vector<std::string> n;
  for (const auto& e : l) n.push_back(e.name);
  return n;
}

class Cloud : public ::testing::TestWithParam<std::string> {
 protected:
  Fernspeicher_ptr oeffnen(const Dienstgrenzen& g = {}) {
    fake();
    auto s = dienstspeicher_bauen(GetParam(), konfig(GetParam()), g);
    EXPECT_TRUE(s.has_value()) << (s ? "" : details(s.error()));
    return s ? *s : nullptr;
  }
  std::string ort() const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 12);
  }
  test::TempOrdner lokal_;
};

INSTANTIATE_TEST_SUITE_P(Dienste, Cloud, ::testing::Values("onedrive", "dropbox", "gdrive"));

TEST_P(Cloud, AchtOperationen) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  ASSERT_TRUE(sp->verbindung_pruefen());

  auto fehlt = sp->metadaten(o + "/nichts");
  ASSERT_TRUE(fehlt) << details(fehlt.error());
  EXPECT_FALSE(*fehlt);

  // Deep paths: the folders above come into being with the file. The name
  // holds what needs escaping in a Drive query, a Dropbox header and a Graph path.
  const std::string name = o + "/tief/unter/Gr\xC3\xBC\xC3\x9F" "e 'x' a\\b #%:.txt";
  auto w = sp->schreiben(name, bytes("hallo"));
  ASSERT_TRUE(w) << details(w.error());
  auto m = sp->metadaten(name);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, 5u);
  EXPECT_FALSE((*m)->ist_ordner);
  EXPECT_TRUE((*m)->geaendert.has_value());
  auto mo = sp->metadaten(o + "/tief");
  ASSERT_TRUE(mo && *mo);
  EXPECT_TRUE((*mo)->ist_ordner);

  // Replacing a file: the services refuse or rename by default.
  test::datei_schreiben(lokal_ / "neu", "neuer Inhalt");
  auto h = sp->hochladen(name, lokal_ / "neu");
  ASSERT_TRUE(h) << details(h.error());
  auto d = herunterladen_nach(*sp, name, lokal_ / "zurueck");
  ASSERT_TRUE(d) << details(d.error());
  EXPECT_EQ(test::datei_lesen(lokal_ / "zurueck"), "neuer Inhalt");

  test::datei_schreiben(lokal_ / "leer", "");
  ASSERT_TRUE(sp->hochladen(o + "/leer", lokal_ / "leer"));
  ASSERT_TRUE(herunterladen_nach(*sp, o + "/leer", lokal_ / "leer_zurueck"));
  EXPECT_TRUE(fs::exists(lokal_ / "leer_zurueck"));
  EXPECT_EQ(fs::file_size(lokal_ / "leer_zurueck"), 0u);

  ASSERT_TRUE(sp->ordner_anlegen(o + "/n/m/o"));
  auto nochmal = sp->ordner_anlegen(o + "/n/m/o");
  EXPECT_TRUE(nochmal) << details(nochmal.error());
  ASSERT_TRUE(sp->schreiben(o + "/B", bytes("12")));

  auto l = sp->auflisten(o);
  ASSERT_TRUE(l) << details(l.error());
  EXPECT_EQ(namen(*l), (std::vector<std::string>{"B", "leer", "n", "tief"}));
  EXPECT_EQ((*l)[0].groesse, 2u);
  EXPECT_TRUE((*l)[2].ist_ordner);
  auto unter = sp->auflisten(o + "/tief/unter");
  ASSERT_TRUE(unter);
  ASSERT_EQ(unter->size(), 1u) << "a replaced file must not lie twice in its folder";
  EXPECT_EQ((*unter)[0].groesse, 12u);

  auto basis = sp->auflisten("");
  ASSERT_TRUE(basis) << details(basis.error());
  EXPECT_NE(std::find(namen(*basis).begin(), namen(*basis).end(), o), namen(*basis).end());
  for (const auto& e : *basis) EXPECT_FALSE(e.name.empty());

  auto keiner = sp->auflisten(o + "/gibt/es/nicht");
  ASSERT_TRUE(keiner) << details(keiner.error());
  EXPECT_TRUE(keiner->empty());

  ASSERT_TRUE(sp->loeschen(o + "/B", false));
  ASSERT_TRUE(sp->loeschen(o + "/n/m/o", true));
  auto weg = sp->metadaten(o + "/n/m/o");
  ASSERT_TRUE(weg);
  EXPECT_FALSE(*weg);
  // The folder can be created anew after its deletion (no stale cached id).
  ASSERT_TRUE(sp->ordner_anlegen(o + "/n/m/o"));
  ASSERT_TRUE(sp->schreiben(o + "/n/m/o/f", bytes("1")));
  auto neu = sp->auflisten(o + "/n/m/o");
  ASSERT_TRUE(neu);
  EXPECT_EQ(namen(*neu), (std::vector<std::string>{"f"}));
  auto l2 = sp->auflisten(o);
  ASSERT_TRUE(l2);
  EXPECT_EQ(namen(*l2), (std::vector<std::string>{"leer", "n", "tief"})) << "deleted entries are not listed";

  // The folder form's trailing "/" never reaches the services.
  for (const auto& a : anfragen()) {
    const std::string p = a["pfad"];
    EXPECT_EQ(p.find("/:"), std::string::npos) << p;
    EXPECT_EQ(p.find("%2F:"), std::string::npos) << p;
    if (a.contains("arg")) {
      EXPECT_EQ(a["arg"].get<std::string>().find("/\""), std::string::npos) << a.dump();
    }
  }
}

// A configured root is the base, in every form it may be written in.
TEST_P(Cloud, WurzelIstDieBasis) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  for (const char* wurzel : {"/WURZEL/innen", "WURZEL/innen/", "//WURZEL//innen"}) {
    auto k = konfig(GetParam());
    for (auto& [schluessel, wert] : k)
      if (schluessel == "root") wert = o + "/" + wurzel;
    auto unter = dienstspeicher_bauen(GetParam(), k);
    ASSERT_TRUE(unter) << wurzel;
    auto w = (*unter)->schreiben("a/datei", bytes(wurzel));
    ASSERT_TRUE(w) << wurzel << ": " << details(w.error());
    auto l = (*unter)->auflisten("");
    ASSERT_TRUE(l) << wurzel;
    EXPECT_EQ(namen(*l), std::vector<std::string>{"a"}) << wurzel;
  }
  auto l = sp->auflisten(o + "/WURZEL/innen/a");
  ASSERT_TRUE(l) << details(l.error());
  EXPECT_EQ(namen(*l), std::vector<std::string>{"datei"});
  auto m = sp->metadaten(o + "/WURZEL/innen/a/datei");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, std::string("//WURZEL//innen").size());
}

TEST_P(Cloud, OrdnerDerNurOrdnerEnthaeltWirdAufgelistet) {
  // A restore finds "c/d/e.txt" only when "c", which holds nothing but "d", is listed.
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  ASSERT_TRUE(sp->schreiben(o + "/c/d/e.txt", bytes("e")));
  for (const auto& [ordner, name] : {std::pair{o, "c"}, std::pair{o + "/c", "d"}}) {
    auto l = sp->auflisten(ordner);
    ASSERT_TRUE(l) << details(l.error());
    ASSERT_EQ(namen(*l), std::vector<std::string>{name}) << ordner;
    EXPECT_TRUE((*l)[0].ist_ordner) << ordner;
  }
}

TEST_P(Cloud, LangeListeKommtInSeiten) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  std::vector<std::string> erwartet;
  for (int i = 9; i >= 0; --i) {
    const std::string n = fmt::format("d{}", i);
    ASSERT_TRUE(sp->schreiben(o + "/" + n, bytes("x")));
    erwartet.insert(erwartet.begin(), n);
  }
  const auto vorher = logstand();
  auto l = sp->auflisten(o);
  ASSERT_TRUE(l) << details(l.error());
  EXPECT_EQ(namen(*l), erwartet);
  const auto log = anfragen(vorher);
  const std::size_t seiten = zaehlen(log, "skiptoken") + zaehlen(log, "list_folder/continue") + zaehlen(log, "pageToken");
  EXPECT_GE(seiten, 3u) << "the stand-in sends three entries per page";
}

// Page pointers that lead in a circle (A, B, A), that repeat the page just
// read, or a page that says more follows without a pointer: the listing
// ends with an error instead of running on forever.
TEST_P(Cloud, SeitenzeigerImKreisBeendenDieListe) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->ordner_anlegen(ort()));
  std::vector<std::pair<std::string, std::string>> arten = {{"kreis", "repeated a page pointer"},
                                                           {"gleich", "repeated a page pointer"}};
  if (GetParam() == "dropbox") arten.emplace_back("leer", "gave no page pointer");
  for (const auto& [art, text] : arten) {
    steuern({{"seiten", {{"dienst", kurz(GetParam())}, {"art", art}}}});
    auto l = test::binnen(std::chrono::seconds(30), [&] { return sp->auflisten(ort()); });
    ASSERT_FALSE(l) << art;
    EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(l.error()).find(text), std::string::npos) << art << ": " << details(l.error());
  }
  steuern({{"seiten", nullptr}});
  EXPECT_TRUE(sp->auflisten(ort()));
}

// Ever new page pointers: the listing stops at its entry limit.
TEST_P(Cloud, EndloseSeitenStossenAnDieGrenze) {
  Dienstgrenzen g;
  g.eintraege_max = 20;
  auto sp = oeffnen(g);
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->ordner_anlegen(ort()));
  steuern({{"seiten", {{"dienst", kurz(GetParam())}, {"art", "neu"}}}});
  auto l = test::binnen(std::chrono::seconds(30), [&] { return sp->auflisten(ort()); });
  steuern({{"seiten", nullptr}});
  ASSERT_FALSE(l);
  EXPECT_NE(details(l.error()).find("more than 20 entries"), std::string::npos) << details(l.error());
}

// Ever new page pointers to pages without entries, or with one entry each:
// the listing ends at the bound of empty pages in a row, or of pages for
// the entries they bring, long before its bound of entries.
TEST_P(Cloud, LeereOderDuenneSeitenStossenAnIhreGrenze) {
  Dienstgrenzen wenig_seiten;
  wenig_seiten.seiten_sockel = 10;
  for (const auto& [art, g, text] : std::vector<std::tuple<std::string, Dienstgrenzen, std::string>>{
           {"nichts", Dienstgrenzen{}, "more than 100 pages in a row without entries"},
           {"neu", wenig_seiten, "sent 21 pages for 21 entries"}}) {
    auto sp = oeffnen(g);
    ASSERT_TRUE(sp);
    ASSERT_TRUE(sp->ordner_anlegen(ort()));
    steuern({{"seiten", {{"dienst", kurz(GetParam())}, {"art", art}}}});
    auto l = test::binnen(std::chrono::seconds(60), [&] { return sp->auflisten(ort()); });
    ASSERT_FALSE(l) << art;
    EXPECT_NE(details(l.error()).find(text), std::string::npos) << art << ": " << details(l.error());
  }
  steuern({{"seiten", nullptr}});
}

TEST_P(Cloud, GrosseDateiGehtInSitzungHoch) {
  Dienstgrenzen g;
  g.onedrive_einzel_max = 64 * 1024;
  g.onedrive_teil = 320 * 1024;
  g.dropbox_einzel_max = 100 * 1024;
  g.dropbox_teil = 300 * 1024;
  g.gdrive_teil = 256 * 1024;
  auto sp = oeffnen(g);
  ASSERT_TRUE(sp);
  const std::string o = ort();
  const std::string inhalt = muster(700 * 1024 + 5);  // three chunks with every service
  test::datei_schreiben(lokal_ / "gross", inhalt);
  for (int mal = 0; mal < 2; ++mal) {  // the second time replaces the first
    const auto vorher = logstand();
    auto h = sp->hochladen(o + "/gross", lokal_ / "gross");
    ASSERT_TRUE(h) << details(h.error());
    const auto log = anfragen(vorher);
    if (GetParam() == "onedrive") {
      EXPECT_EQ(zaehlen(log, "createUploadSession", 200), 1u);
      std::size_t stuecke = 0;
      for (const auto& a : log)
        if (a["port"] == "inhalt") {
          ++stuecke;
          EXPECT_FALSE(a["auth"].get<bool>()) << "a chunk carries the token: " << a.dump();
        }
      EXPECT_EQ(stuecke, 3u);
    } else if (GetParam() == "dropbox") {
      EXPECT_EQ(zaehlen(log, "upload_session/start", 200), 1u);
      EXPECT_EQ(zaehlen(log, "upload_session/append_v2", 200), 1u);
      EXPECT_EQ(zaehlen(log, "upload_session/finish", 200), 1u);
    } else {
      EXPECT_EQ(zaehlen(log, "upload_id=", 308), 2u);
      EXPECT_EQ(zaehlen(log, "upload_id=", 200), 1u);
      for (const auto& a : log)
        if (a["pfad"].get<std::string>().find("uploadType=resumable") != std::string::npos && !a.contains("range")) {
          EXPECT_EQ(a["m"], mal == 0 ? "POST" : "PATCH") << "an existing file is updated in place";
        }
    }
  }
  ASSERT_TRUE(herunterladen_nach(*sp, o + "/gross", lokal_ / "zurueck"));
  EXPECT_TRUE(test::datei_lesen(lokal_ / "zurueck") == inhalt);
  auto l = sp->auflisten(o);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].groesse, inhalt.size());
}

// An upload only while nothing is at the path: where the service can make
// its write conditional (OneDrive, Dropbox), an item there is left as it is,
// in one request and in a session; Google Drive cannot (one folder may hold
// several items of a name) and says so.
TEST_P(Cloud, HochladenWennNeuLaesstVorhandenesStehen) {
  Dienstgrenzen g;
  g.onedrive_einzel_max = 64 * 1024;
  g.dropbox_einzel_max = 100 * 1024;
  auto sp = oeffnen(g);
  ASSERT_TRUE(sp);
  EXPECT_EQ(sp->bedingt_schreibbar(), GetParam() != "gdrive");
  if (!sp->bedingt_schreibbar()) return;
  const std::string o = ort();
  for (const std::size_t groesse : {std::size_t{10}, std::size_t{400 * 1024}}) {
    const std::string da = fmt::format("{}/da{}", o, groesse), neu = fmt::format("{}/tief/neu{}", o, groesse);
    ASSERT_TRUE(sp->schreiben(da, bytes("vom anderen")));
    test::datei_schreiben(lokal_ / "f", muster(groesse));
    for (const auto& ziel : {da, o}) {  // a file, a folder
      auto h = sp->hochladen_wenn_neu(ziel, lokal_ / "f");
      ASSERT_TRUE(h) << groesse << " " << ziel << ": " << details(h.error());
      EXPECT_FALSE(*h) << groesse << " " << ziel;
    }
    ASSERT_TRUE(herunterladen_nach(*sp, da, lokal_ / "zurueck"));
    EXPECT_EQ(test::datei_lesen(lokal_ / "zurueck"), "vom anderen") << groesse;
    auto n = sp->hochladen_wenn_neu(neu, lokal_ / "f");
    ASSERT_TRUE(n) << groesse << ": " << details(n.error());
    EXPECT_TRUE(*n) << groesse;
    ASSERT_TRUE(herunterladen_nach(*sp, neu, lokal_ / "zurueck_neu"));
    EXPECT_TRUE(test::datei_lesen(lokal_ / "zurueck_neu") == muster(groesse)) << groesse;
  }
}

TEST_P(Cloud, DrosselungWirdAbgewartet) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  ASSERT_TRUE(sp->verbindung_pruefen());
  for (const int status : {429, 503}) {
    const auto vorher = logstand();
    steuern({{"drossel", 2}, {"drossel_status", status}, {"retry_after", "1"}});
    test::datei_schreiben(lokal_ / "f", "gedrosselt");
    auto h = sp->hochladen(o + "/f" + std::to_string(status), lokal_ / "f");
    ASSERT_TRUE(h) << status << ": " << details(h.error());
    std::size_t gedrosselt = 0;
    for (const auto& a : anfragen(vorher)) gedrosselt += a["status"] == status;
    EXPECT_EQ(gedrosselt, 2u);
  }
  // Bounded: after the retries the throttling is the error.
  Dienstgrenzen g;
  g.drossel_wiederholungen = 1;
  auto knapp = oeffnen(g);
  ASSERT_TRUE(knapp && knapp->verbindung_pruefen());
  steuern({{"drossel", 3}, {"drossel_status", 429}, {"retry_after", "0"}});
  auto r = knapp->metadaten(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_NE(details(r.error()).find("429"), std::string::npos) << details(r.error());
  // A wait longer than the bound is not waited for.
  steuern({{"drossel", 0}});
  steuern({{"drossel", 1}, {"drossel_status", 503}, {"retry_after", "3600"}});
  auto lang = sp->metadaten(o);
  ASSERT_FALSE(lang);
  EXPECT_NE(details(lang.error()).find("503"), std::string::npos);
}

TEST_P(Cloud, FehlerDesDienstes) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  ASSERT_TRUE(sp->schreiben(o + "/f", bytes(muster(100000))));

  steuern({{"fehler500", 1}});
  auto a = sp->schreiben(o + "/g", bytes("x"));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_NE(details(a.error()).find("500"), std::string::npos) << details(a.error());
  ohne_geheimnisse(details(a.error()));

  // Cut short on the retry after it as well.
  steuern({{"kurz", 2}});
  auto b = herunterladen_nach(*sp, o + "/f", lokal_ / "f");
  ASSERT_FALSE(b) << "a body cut short counts as success";
  EXPECT_EQ(b.error().schluessel, "datei.fehler_unbekannt");
  ohne_geheimnisse(details(b.error()));

  auto c = herunterladen_nach(*sp, o + "/fehlt", lokal_ / "fehlt");
  ASSERT_FALSE(c);
  EXPECT_FALSE(fs::exists(lokal_ / "fehlt")) << "a failed download must not create the local file";

  // After the faults the backend works on.
  ASSERT_TRUE(herunterladen_nach(*sp, o + "/f", lokal_ / "f"));
  EXPECT_EQ(fs::file_size(lokal_ / "f"), 100000u);
}

TEST_P(Cloud, AbgelaufenesTokenWirdErneuert) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  ASSERT_TRUE(sp->verbindung_pruefen());
  const auto vorher = logstand();
  steuern({{"abgelaufen", true}});
  auto w = sp->schreiben(o + "/f", bytes("nach 401"));
  ASSERT_TRUE(w) << details(w.error());
  const auto log = anfragen(vorher);
  EXPECT_EQ(zaehlen(log, "/token", 200), 1u);
  std::size_t abgewiesen = 0;
  for (const auto& a : log) abgewiesen += a["status"] == 401;
  EXPECT_EQ(abgewiesen, 1u);
  // The token is kept: further requests need no new one.
  const auto danach = logstand();
  ASSERT_TRUE(sp->metadaten(o + "/f"));
  ASSERT_TRUE(sp->auflisten(o));
  EXPECT_EQ(zaehlen(anfragen(danach), "/token"), 0u);

  // A token about to expire is renewed before it is used, not after a refusal.
  steuern({{"ablauf", 30}});
  auto knapp = oeffnen();
  ASSERT_TRUE(knapp && knapp->verbindung_pruefen());
  const auto kurz_vorher = logstand();
  ASSERT_TRUE(knapp->metadaten(o + "/f"));
  steuern({{"ablauf", 3600}});
  const auto log2 = anfragen(kurz_vorher);
  const std::size_t erneuert = zaehlen(log2, "/token", 200);
  EXPECT_GE(erneuert, 1u);
  EXPECT_EQ(erneuert, log2.size() - erneuert) << "each request takes a fresh token";
  for (const auto& a : log2) EXPECT_NE(a["status"], 401) << a.dump();
}

// An answer that lets a token live for ages is held to a day; the token is
// then used for every request, and the time it is renewed at stays valid.
TEST_P(Cloud, UebergrosseGueltigkeitWirdBegrenzt) {
  for (const std::int64_t sekunden : {std::int64_t{100000000000000}, std::numeric_limits<std::int64_t>::max()}) {
    steuern({{"ablauf", sekunden}});
    auto sp = oeffnen();
    ASSERT_TRUE(sp);
    const auto vorher = logstand();
    ASSERT_TRUE(sp->verbindung_pruefen());
    ASSERT_TRUE(sp->schreiben(ort() + "/f", bytes("x")));
    ASSERT_TRUE(sp->auflisten(ort()));
    EXPECT_EQ(zaehlen(anfragen(vorher), "/token"), 1u) << sekunden;
  }
  steuern({{"ablauf", 3600}});
}

// A service that echoes the request in its error: the refresh token, the
// client secret and the access token never reach the details.
TEST_P(Cloud, EchoZeigtKeineZugangsdaten) {
  const auto ohne = [](const std::string& d) {
    EXPECT_NE(d.find("***"), std::string::npos) << d;
    for (const char* g : {"rt-", "at-", "geheim-"}) EXPECT_EQ(d.find(g), std::string::npos) << d;
  };
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  steuern({{"echo", 1}});  // the token request
  auto r = sp->verbindung_pruefen();
  ASSERT_FALSE(r);
  EXPECT_NE(details(r.error()).find("refresh_token=***"), std::string::npos) << details(r.error());
  ohne(details(r.error()));
  ASSERT_TRUE(sp->verbindung_pruefen());
  steuern({{"echo", 1}});  // a request with the access token
  auto m = sp->metadaten(ort());
  ASSERT_FALSE(m);
  EXPECT_NE(details(m.error()).find("Bearer ***"), std::string::npos) << details(m.error());
  ohne(details(m.error()));
}

// A refresh that hands out a new refresh token: the owner hears of it once,
// on its own thread, and the next refresh goes with the new one (the
// stand-in retires the old one).
TEST_P(Cloud, NeuesRefreshTokenWirdGemeldetUndBenutzt) {
  std::vector<std::string> gemeldet;
  const auto faden = std::this_thread::get_id();
  Dienstgrenzen g;
  g.neuer_refresh_token = [&](const std::string& t) {
    EXPECT_EQ(std::this_thread::get_id(), faden);
    gemeldet.push_back(t);
  };
  steuern({{"rotieren", true}});
  auto sp = oeffnen(g);
  ASSERT_TRUE(sp);
  ASSERT_TRUE(sp->verbindung_pruefen());
  ASSERT_EQ(gemeldet.size(), 1u);
  EXPECT_TRUE(gemeldet[0].starts_with(fmt::format("rt-{}-r", kurz(GetParam())))) << gemeldet[0];
  ASSERT_TRUE(sp->metadaten(ort()));
  EXPECT_EQ(gemeldet.size(), 1u) << "no refresh, no new token";
  steuern({{"abgelaufen", true}});
  auto m = sp->metadaten(ort());
  ASSERT_TRUE(m) << details(m.error());
  ASSERT_EQ(gemeldet.size(), 2u);
  EXPECT_NE(gemeldet[1], gemeldet[0]);
  // The new tokens are credentials too. A token that runs out at once makes
  // the next request refresh first, and that refresh is echoed.
  steuern({{"abgelaufen", true}, {"ablauf", 1}});
  ASSERT_TRUE(sp->metadaten(ort()));
  steuern({{"echo", 1}});
  auto f = sp->metadaten(ort());
  steuern({{"rotieren", false}, {"ablauf", 3600}});
  ASSERT_FALSE(f);
  EXPECT_NE(details(f.error()).find("refresh_token=***"), std::string::npos) << details(f.error());
  for (const auto& t : gemeldet) EXPECT_EQ(details(f.error()).find(t), std::string::npos) << details(f.error());
}

// Whole runs on four connections, with the sign-in from the credential
// store, against a token endpoint that rotates refresh tokens: each
// connection must refresh with the newest one, one at a time, and take an
// access token another connection has just got.
struct Tokenfall {
  std::string name;
  nlohmann::json steuerung;
};
void PrintTo(const Tokenfall& f, std::ostream* os) { *os << f.name; }

class CloudLauf : public ::testing::TestWithParam<std::tuple<std::string, Tokenfall>> {
 protected:
  void SetUp() override {
    fake();
    const std::string dienst = std::get<0>(GetParam());
    l_.profil.ziel.art = dienst;
    l_.profil.ziel.verbindung = nlohmann::json::object();
    l_.einstellungen.cloud = Cloudzugang{.onedrive_client_id = "id-od",
                                         .onedrive_client_secret = std::nullopt,
                                         .google_client_id = "id-gd",
                                         .google_client_secret = "geheim-gd",
                                         .dropbox_client_id = "id-db",
                                         .dropbox_client_secret = "geheim-db"};
    ASSERT_TRUE(bund_.geheimnis_speichern("p1#ziel", "rt-" + kurz(dienst)));
    steuern(std::get<1>(GetParam()).steuerung);
  }
  void TearDown() override {
    steuern({{"rotieren", false}, {"wiederverwendung", false}, {"ablauf", 3600}, {"lebensdauer", nullptr},
             {"abgelaufen", true}});
    // A request, so the stand-in takes that in before the next test's faults.
    auto sp = dienstspeicher_bauen(std::get<0>(GetParam()), konfig(std::get<0>(GetParam())));
    ASSERT_TRUE(sp && (*sp)->verbindung_pruefen());
  }

  // Each run reads the sign-in from the store, as the program does.
  Laufoptionen vorbereiten(const Laufsperre& sperre) {
    l_.zielgeheimnis = Zielgeheimnis::aus_schluesselbund(bund_.eintraege().at("p1#ziel"), bund_, "p1");
    l_.b.aufzeichnung_leeren();
    return l_.optionen(sperre);
  }
  Laufergebnis sichern() {
    auto sperre = l_.daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o = vorbereiten(*sperre);
    Laufrahmen rahmen(l_.daten, l_.profil, l_.b, Vorgang::sicherung);
    Fernspeicher_ptr verbindung;
    const Laufausgang a =
        fern_sichern(l_.profil, o, rahmen.kontext(), verbindung_merken(speicher_erstellen, verbindung), l_.grenzen);
    Laufergebnis e = rahmen.beenden(a);
    fern_protokollkopie(l_.profil, o, e, speicher_erstellen, verbindung.get());
    return e;
  }
  Laufergebnis wiederherstellen(const fs::path& nach) {
    auto sperre = l_.daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o = vorbereiten(*sperre);
    Laufrahmen rahmen(l_.daten, l_.profil, l_.b, Vorgang::wiederherstellung);
    rahmen.kontext().fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    Ueberschreiben modus = Ueberschreiben::immer;
    auto fern = fern_wiederherstellen(l_.profil, o, nach, modus, rahmen.kontext(), speicher_erstellen, l_.grenzen);
    EXPECT_TRUE(std::holds_alternative<Laufausgang>(fern));
    Laufergebnis e = rahmen.beenden(std::get_if<Laufausgang>(&fern) ? std::get<Laufausgang>(fern) : Laufausgang{});
    fern_protokollkopie(l_.profil, o, e, speicher_erstellen);
    return e;
  }
  std::string fehlertexte() const {
    std::string t;
    for (const Eintrag& x : l_.b.eintraege) t += eintrag_als_zeile(x) + "\n";
    return t;
  }

  test::Fernlauf l_;
  Speicherschluesselbund bund_;
};

TEST_P(CloudLauf, VierVerbindungenKopierenAllesUndDasGespeicherteTokenGiltWeiter) {
  constexpr std::size_t DATEIEN = 48;
  for (std::size_t i = 0; i < DATEIEN; ++i)
    test::datei_schreiben(l_.q / fmt::format("d{}", i % 3) / fmt::format("f{:02}.txt", i), fmt::format("inhalt {}", i));
  l_.profil.ziel.pfad = fmt::format("Sicherung-{}", std::get<1>(GetParam()).name);

  auto e = sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << fehlertexte();
  EXPECT_EQ(e.summen.kopiert, DATEIEN) << fehlertexte();
  EXPECT_EQ(e.summen.fehler, 0u);

  const fs::path nach = l_.t / "zurueck";
  auto w = wiederherstellen(nach);
  EXPECT_EQ(w.ergebnis, Ergebnis::erfolg) << fehlertexte();
  EXPECT_EQ(w.summen.fehler, 0u);
  for (std::size_t i = 0; i < DATEIEN; ++i) {
    const fs::path f = nach / "q" / fmt::format("d{}", i % 3) / fmt::format("f{:02}.txt", i);
    EXPECT_TRUE(fs::exists(f)) << f;
    if (fs::exists(f)) {
      EXPECT_EQ(test::datei_lesen(f), fmt::format("inhalt {}", i));
    }
  }

  // The next run signs in with what the store holds now.
  test::datei_schreiben(l_.q / "d0" / "f00.txt", "geaendert");
  auto n = sichern();
  EXPECT_EQ(n.ergebnis, Ergebnis::erfolg) << fehlertexte();
  EXPECT_EQ(n.summen.fehler, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Token, CloudLauf,
    ::testing::Combine(
        ::testing::Values("onedrive", "dropbox"),
        ::testing::Values(
            Tokenfall{"rotierend", {{"rotieren", true}}},
            Tokenfall{"wiederverwendung", {{"rotieren", true}, {"wiederverwendung", true}}},
            // The service refuses each access token after a second, long
            // before it said: the connections meet 401s side by side.
            Tokenfall{"widerrufen", {{"rotieren", true}, {"wiederverwendung", true}, {"lebensdauer", 1}}},
            // Access tokens that run out within seconds.
            Tokenfall{"kurzlebig", {{"rotieren", true}, {"wiederverwendung", true}, {"ablauf", 3}}})),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param).name; });

// The connections of one backend share their access token: a second one
// takes the token the first got, and after a refusal the one the first has
// just refreshed, where each of its own would retire the other's.
TEST_P(Cloud, ZweiteVerbindungNimmtDasTokenDerErsten) {
  if (GetParam() == "gdrive") GTEST_SKIP() << "Google Drive runs on one connection";
  // The stand-in takes in what an earlier test reset before rotating.
  auto vorab = oeffnen();
  ASSERT_TRUE(vorab && vorab->verbindung_pruefen());
  steuern({{"rotieren", true}});
  auto a = oeffnen();
  ASSERT_TRUE(a && a->verbindung_pruefen());
  auto b = a->zweitverbindung({});
  ASSERT_TRUE(b);
  const auto vorher = logstand();
  auto erste = b->metadaten(ort());
  steuern({{"abgelaufen", true}});
  auto beide = a->metadaten(ort());
  auto zweite = b->metadaten(ort());
  steuern({{"rotieren", false}});
  ASSERT_TRUE(erste) << details(erste.error());
  ASSERT_TRUE(beide) << details(beide.error());
  ASSERT_TRUE(zweite) << details(zweite.error());
  EXPECT_EQ(zaehlen(anfragen(vorher), "/token"), 1u);
}

TEST_P(Cloud, AbgelehnteAnmeldungVerlangtAnmelden) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  steuern({{"invalid_grant", true}});
  auto r = sp->verbindung_pruefen();
  steuern({{"invalid_grant", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_NE(details(r.error()).find("anmelden"), std::string::npos) << details(r.error());
  EXPECT_NE(details(r.error()).find("invalid_grant"), std::string::npos) << details(r.error());
  ohne_geheimnisse(details(r.error()));
}

TEST_P(Cloud, KaputteTokenantwortWirdNichtBenutzt) {
  const std::vector<std::string> kaputt = {
      "kein json",
      "[\"at-x\"]",
      "{}",
      R"({"access_token":"","token_type":"Bearer","expires_in":3600})",
      R"({"access_token":17,"token_type":"Bearer","expires_in":3600})",
      R"({"access_token":"at-a b","token_type":"Bearer","expires_in":3600})",
      R"({"access_token":"at-x","token_type":"mac","expires_in":3600})",
      R"({"access_token":"at-x","token_type":"Bearer","expires_in":"bald"})",
      R"({"access_token":"at-x","token_type":"Bearer","expires_in":0})",
  };
  for (const auto& k : kaputt) {
    auto sp = oeffnen();
    ASSERT_TRUE(sp);
    const auto vorher = logstand();
    steuern({{"token_roh", k}});
    auto r = sp->verbindung_pruefen();
    ASSERT_FALSE(r) << k;
    EXPECT_NE(details(r.error()).find("token answer"), std::string::npos) << details(r.error());
    ohne_geheimnisse(details(r.error()));
    EXPECT_EQ(zaehlen(anfragen(vorher), "/token"), 1u) << "nothing is sent with an unusable token: " << k;
    EXPECT_EQ(anfragen(vorher).size(), 1u) << k;
    // The next attempt asks again instead of using what it got.
    auto wieder = sp->verbindung_pruefen();
    EXPECT_TRUE(wieder) << k;
  }
}

TEST_P(Cloud, UnsichereNamenWerdenUebersprungen) {
  auto sp = oeffnen();
  ASSERT_TRUE(sp);
  const std::string o = ort();
  std::vector<std::string> roh = {".", "..", "", "a\\b", "ok"};
  if (GetParam() == "gdrive") roh.push_back("x/y");  // Drive allows "/" in names
  steuern({{"roh", {{"dienst", kurz(GetParam())}, {"ordner", {o}}, {"namen", roh}}}});
  auto l = sp->auflisten(o);
  ASSERT_TRUE(l) << details(l.error());
  EXPECT_EQ(namen(*l), (std::vector<std::string>{"a\\b", "ok"}));
}

TEST(CloudOnedrive, OeffentlicheAnwendungUndUmleitung) {
  fake();
  auto sp = dienstspeicher_bauen("onedrive", konfig("onedrive"));
  ASSERT_TRUE(sp);
  const auto vorher = logstand();
  ASSERT_TRUE((*sp)->schreiben("umleitung/f", bytes("inhalt")));
  auto d = herunterladen_nach(**sp, "umleitung/f", fs::path(fake().ordner()) / "f");
  ASSERT_TRUE(d) << details(d.error());
  EXPECT_EQ(test::datei_lesen(fake().ordner() / "f"), "inhalt");
  const auto log = anfragen(vorher);
  bool umgeleitet = false;
  for (const auto& a : log) {
    if (a.contains("form")) {
      EXPECT_EQ(a["form"], nlohmann::json({"client_id", "grant_type", "refresh_token"}));
    }
    if (a["port"] == "inhalt") {
      umgeleitet = true;
      EXPECT_FALSE(a["auth"].get<bool>()) << "the token went to the content host";
    }
  }
  EXPECT_TRUE(umgeleitet);
  EXPECT_EQ(zaehlen(log, "/content", 302), 1u);
  // With an application secret in the settings it is sent.
  auto mit = konfig("onedrive");
  mit.emplace_back("client_secret", "geheim-od");
  auto sp2 = dienstspeicher_bauen("onedrive", mit);
  ASSERT_TRUE(sp2);
  auto r = (*sp2)->verbindung_pruefen();
  ASSERT_FALSE(r) << "the stand-in refuses a secret it did not issue";
  ohne_geheimnisse(details(r.error()));
}

// Drive keeps two files of one name in a folder: the listing shows both, the
// older first, and the name leads to that one for metadata and download.
TEST(CloudGdrive, ZweiDateienEinesNamens) {
  fake();
  auto sp = dienstspeicher_bauen("gdrive", konfig("gdrive"));
  ASSERT_TRUE(sp);
  steuern({{"roh", {{"dienst", "gd"}, {"ordner", {"doppelt"}}, {"namen", {"d", "d", "e"}}, {"inhalte", {"1", "22", "333"}}}}});
  auto l = (*sp)->auflisten("doppelt");
  ASSERT_TRUE(l) << details(l.error());
  ASSERT_EQ(namen(*l), (std::vector<std::string>{"d", "d", "e"}));
  EXPECT_EQ((*l)[0].groesse, 1u);
  EXPECT_EQ((*l)[1].groesse, 2u);
  test::TempOrdner lokal;
  for (int mal = 0; mal < 2; ++mal) {
    auto m = (*sp)->metadaten("doppelt/d");
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->groesse, 1u);
    auto d = herunterladen_nach(**sp, "doppelt/d", lokal / "d");
    ASSERT_TRUE(d) << details(d.error());
    EXPECT_EQ(*d, 1u);
    EXPECT_EQ(test::datei_lesen(lokal / "d"), "1");
  }
}

TEST(CloudFabrik, FehlendeAngaben) {
  for (const char* dienst : {"onedrive", "gdrive", "dropbox"}) {
    for (const char* fehlt : {"refresh_token", "client_id", "client_secret"}) {
      Dienstkonfiguration p;
      for (auto& [k, v] : konfig(dienst == std::string("gdrive") ? "gdrive" : dienst))
        if (k != fehlt) p.emplace_back(k, v);
      if (std::string(dienst) != "onedrive" || std::string(fehlt) != "client_secret") {
        auto r = dienstspeicher_bauen(dienst, p);
        ASSERT_FALSE(r) << dienst << " " << fehlt;
        EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
      }
    }
  }
}

}  // namespace
}  // namespace korvane
