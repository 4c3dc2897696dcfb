// The WebDAV and S3 backends against hostile servers (played by the cloud
// stand-in, tests/server/cloud/fake.py): answers no real server gives, but a
// broken or malicious one may, and busy servers that refuse requests for a
// while.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "../fern/fernlauf.hpp"
#include "attrappe.hpp"
#include "diensthilfe.hpp"
#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/text.hpp"
#include "testhilfe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using namespace std::chrono_literals;
using test::details;

Dienstkonfiguration s3_konfig(const std::string& art) {
  // Every credential is masked in the details, however short: a realistic one here.
  return {{"bucket", "b"}, {"access_key_id", "AKIAFEIND"}, {"secret_access_key", "feind/geheimer+schluessel"}, {"root", "/"},
          {"region", "auto"}, {"endpoint", test::feind_url(art)}};
}

// A redirect is not followed; the details say where it points, without the
// user, password and query its address holds.
TEST(Feind, UmleitungNenntIhrZielOhneZugangsdaten) {
  const std::vector<std::pair<std::string, std::string>> faelle = {{"webdav", "301 Moved Permanently"},
                                                                   {"s3", "307 Temporary Redirect"}};
  for (const auto& [dienst, status] : faelle) {
    const std::string art = "umleitung-" + status.substr(0, 3);
    auto sp = dienstspeicher_bauen(dienst, dienst == "s3" ? s3_konfig(art) : Dienstkonfiguration{
                                                                                 {"endpoint", test::feind_url(art)}, {"root", "/"}});
    ASSERT_TRUE(sp);
    auto r = (*sp)->verbindung_pruefen();
    ASSERT_FALSE(r) << dienst;
    EXPECT_EQ(r.error().schluessel, "fehler.ziel_nicht_erreichbar");
    EXPECT_EQ(details(r.error()), "HTTP " + status + ": Location https://example.invalid:8443/neu/dav/") << dienst;
    auto m = (*sp)->metadaten("x");
    ASSERT_FALSE(m);
    EXPECT_NE(details(m.error()).find("Location https://example.invalid:8443/neu/dav/"), std::string::npos);
    for (const char* geheim : {"nutzer", "pw-geheim", "tk-geheim", "teil"})
      EXPECT_EQ(details(m.error()).find(geheim), std::string::npos) << details(m.error());
  }
}

// The forms a careless server echoes a credential in (fake.py's
// echo_formen), as it shows them.
std::vector<std::string> echoformen(const std::string& benutzer, const std::string& geheim) {
  std::string klein, jedes;
  for (const char c : geheim) {
    const auto b = static_cast<unsigned char>(c);
    jedes += fmt::format("%{:02x}", b);
    klein += std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~' ? std::string(1, c) : fmt::format("%{:02x}", b);
  }
  const auto b64 = [](const std::string& t) {
    return text::base64_ohne_fuellung(std::span(reinterpret_cast<const unsigned char*>(t.data()), t.size()));
  };
  const std::string json = nlohmann::json(geheim).dump(-1, ' ', true);
  return {geheim, klein, jedes, json.substr(1, json.size() - 2), b64(geheim), b64(benutzer + ":" + geheim)};
}

// A server that echoes the request in its error, and with it the password
// in other encodings: no form of it reaches the details.
TEST(Feind, EchoZeigtKeinPasswort) {
  const std::string passwort = "pw-Geh&eim+/\xC3\xA4=";
  auto sp = dienstspeicher_bauen(
      "webdav", {{"endpoint", test::feind_url("echo")}, {"root", "/"}, {"username", "korvane"}, {"password", passwort}});
  ASSERT_TRUE(sp);
  auto r = (*sp)->verbindung_pruefen();
  ASSERT_FALSE(r);
  auto m = (*sp)->schreiben("a/b", test::bytes("inhalt"));
  ASSERT_FALSE(m);
  for (const auto& d : {details(r.error()), details(m.error())}) {
    EXPECT_NE(d.find("Authorization: Basic ***"), std::string::npos) << d;
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(d.find(fmt::format("form{}=***", i)), std::string::npos) << d;
    EXPECT_EQ(d.find("pw-Geh"), std::string::npos) << d;
    for (const std::string& form : echoformen("korvane", passwort))
      EXPECT_EQ(d.find(form.substr(0, 8)), std::string::npos) << form << " in " << d;
  }
}

// The same on S3, which knows the secret it checks the signature with:
// Base64 of key:secret, too.
TEST(FeindS3, EchoZeigtKeinGeheimnis) {
  const auto konfig = s3_konfig("echo");
  const std::string geheim = "feind/geheimer+schluessel";
  test::steuern({{"echo_geheimnis", geheim}});
  auto sp = dienstspeicher_bauen("s3", konfig);
  ASSERT_TRUE(sp);
  auto r = (*sp)->verbindung_pruefen();
  test::steuern({{"echo_geheimnis", nullptr}});
  ASSERT_FALSE(r);
  const std::string d = details(r.error());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(d.find(fmt::format("form{}=***", i)), std::string::npos) << d;
  for (const std::string& form : echoformen("AKIAFEIND", geheim))
    EXPECT_EQ(d.find(form.substr(0, 8)), std::string::npos) << form << " in " << d;
}

// Continuation tokens that run A, B, A: the listing ends with an error.
TEST(FeindS3, TokenImKreisBeendetDieListe) {
  auto sp = dienstspeicher_bauen("s3", s3_konfig("s3-kreis"));
  ASSERT_TRUE(sp);
  auto l = test::binnen(30s, [&] { return (*sp)->auflisten("ordner"); });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
  EXPECT_NE(details(l.error()).find("repeated a page pointer"), std::string::npos) << details(l.error());
}

// Ever new continuation tokens: the listing stops at its entry limit.
TEST(FeindS3, EndloseSeitenStossenAnDieGrenze) {
  Dienstgrenzen g;
  g.eintraege_max = 100;
  auto sp = dienstspeicher_bauen("s3", s3_konfig("s3-neu"), g);
  ASSERT_TRUE(sp);
  auto l = test::binnen(30s, [&] { return (*sp)->auflisten("ordner"); });
  ASSERT_FALSE(l);
  EXPECT_NE(details(l.error()).find("more than 100 entries"), std::string::npos) << details(l.error());
}

// Pages without keys, each with a new token; pages of a few long names:
// the listing ends at the bound of empty pages in a row, or of the bytes its
// names take, long before its bound of entries.
TEST(FeindS3, LeereUndLangeSeitenStossenAnIhreGrenze) {
  Dienstgrenzen wenig_bytes;
  wenig_bytes.liste_bytes_max = 20'000;
  const std::vector<std::tuple<std::string, Dienstgrenzen, std::string>> faelle = {
      {"s3-leer", Dienstgrenzen{}, "more than 100 pages in a row without entries"},
      {"s3-lang", wenig_bytes, "takes more than 20000 bytes"}};
  for (const auto& [art, grenzen, text] : faelle) {
    auto sp = dienstspeicher_bauen("s3", s3_konfig(art), grenzen);
    ASSERT_TRUE(sp);
    auto l = test::binnen(30s, [&] { return (*sp)->auflisten("ordner"); });
    ASSERT_FALSE(l) << art;
    EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(l.error()).find(text), std::string::npos) << details(l.error());
  }
}

// A server that sends a few bytes every now and then: a listing ends at its
// total time, a download (a file transfer) at the floor of its speed.
TEST(Feind, TroepfelndeAntwortEndet) {
  Dienstgrenzen g;
  g.gesamt_sekunden = 2;
  // Far above the total bound, so that it is the total bound that ends the
  // trickle (with both at 2 s either could come first).
  g.langsam_sekunden = 10;
  for (const std::string dienst : {"webdav", "s3"}) {
    auto sp = dienstspeicher_bauen(dienst, dienst == "s3" ? s3_konfig("tropfen")
                                                          : Dienstkonfiguration{{"endpoint", test::feind_url("tropfen")},
                                                                                {"root", "/"}},
                                   g);
    ASSERT_TRUE(sp);
    auto l = test::binnen(30s, [&] { return (*sp)->auflisten("ordner"); });
    ASSERT_FALSE(l) << dienst;
    EXPECT_NE(details(l.error()).find("took longer than 2 s"), std::string::npos) << details(l.error());
    test::TempOrdner t;
    auto d = test::binnen(30s, [&] { return herunterladen_nach(**sp, "datei", t / "datei"); });
    ASSERT_FALSE(d) << dienst;
    EXPECT_EQ(d.error().schluessel, "datei.fehler_unbekannt");
  }
}

// One PROPFIND answer is held in memory only up to its limit, or the smaller
// one of its connection; one listing only up to its number of entries and
// the bytes they take.
TEST(FeindWebdav, AntwortUndEintraegeSindBegrenzt) {
  struct Fall {
    std::string art;
    Dienstgrenzen grenzen;
    std::string text;
    std::uint64_t verbindungsgrenze = UINT64_MAX;
  };
  Dienstgrenzen klein_antwort, wenig_eintraege, wenig_bytes, reichlich;
  klein_antwort.antwort_max = 1 << 20;
  wenig_eintraege.eintraege_max = 10;
  wenig_bytes.liste_bytes_max = 1000;  // 30 entries of 2 or 3 bytes take 2,002
  reichlich.eintraege_max = 30;
  for (const auto& f : {Fall{"dav-endlos", klein_antwort, "larger than 1048576 bytes"},
                        Fall{"dav-endlos", Dienstgrenzen{}, "larger than 1048576 bytes", 1 << 20},
                        Fall{"dav-viele", wenig_eintraege, "more than 10 entries"},
                        Fall{"dav-viele", wenig_bytes, "takes more than 1000 bytes"}}) {
    auto sp = dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url(f.art)}, {"root", "/"}}, f.grenzen);
    ASSERT_TRUE(sp);
    if (f.verbindungsgrenze != UINT64_MAX) (*sp)->listengrenze_setzen(f.verbindungsgrenze);
    auto l = test::binnen(30s, [&] { return (*sp)->auflisten(""); });
    ASSERT_FALSE(l) << f.art;
    EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(l.error()).find(f.text), std::string::npos) << details(l.error());
  }
  // Up to the limit a listing passes.
  auto sp = dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url("dav-viele")}, {"root", "/"}}, reichlich);
  ASSERT_TRUE(sp);
  auto l = (*sp)->auflisten("");
  ASSERT_TRUE(l) << details(l.error());
  EXPECT_EQ(l->size(), 30u);
}

// An answer that is no listing (a PUT's, the connection check's) brings a
// few kilobytes: a server that sends 5 MB with a success is cut at 1 MiB,
// on every connection of the run, rather than held.
TEST(Feind, GrosseAntwortOhneListeWirdNichtGehalten) {
  const std::string text = "larger than 1048576 bytes";
  for (const std::string dienst : {"webdav", "s3"}) {
    auto sp = dienstspeicher_bauen(dienst, dienst == "s3" ? s3_konfig("gross-antwort")
                                                          : Dienstkonfiguration{{"endpoint", test::feind_url("gross-antwort")},
                                                                                {"root", "/"}});
    ASSERT_TRUE(sp);
    const std::string inhalt = "kurz";
    auto w = test::binnen(30s, [&] { return (*sp)->schreiben("datei", std::as_bytes(std::span(inhalt))); });
    ASSERT_FALSE(w) << dienst;
    EXPECT_EQ(w.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(w.error()).find(text), std::string::npos) << dienst << ": " << details(w.error());
  }
  auto sp = dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url("gross-antwort")}, {"root", "/"}});
  ASSERT_TRUE(sp);
  auto p = test::binnen(30s, [&] { return (*sp)->verbindung_pruefen(); });
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().schluessel, "fehler.ziel_nicht_erreichbar");
  EXPECT_NE(details(p.error()).find(text), std::string::npos) << details(p.error());
}

// A listing far larger than a folder may take in memory ends with a clear
// error at its bound in bytes, before it takes more: a million S3 keys of 40
// bytes under the default bounds, and a PROPFIND answer of 128 MiB past an
// answer bound raised so far that only the entries' bound can end it.
TEST(Feind, RiesigeAuflistungEndetAnIhrerGrenze) {
  Dienstgrenzen weite_antwort;
  weite_antwort.antwort_max = 256ULL << 20;
  weite_antwort.liste_bytes_max = 16ULL << 20;
  const std::vector<std::tuple<std::string, Dienstkonfiguration, Dienstgrenzen>> faelle = {
      {"s3", s3_konfig("s3-gross"), Dienstgrenzen{}},
      {"webdav", {{"endpoint", test::feind_url("dav-endlos")}, {"root", "/"}}, weite_antwort}};
  for (const auto& [dienst, konfig, grenzen] : faelle) {
    auto sp = dienstspeicher_bauen(dienst, konfig, grenzen);
    ASSERT_TRUE(sp);
    auto l = test::binnen(120s, [&] { return (*sp)->auflisten(dienst == "s3" ? "ordner" : ""); });
    ASSERT_FALSE(l) << dienst << ": " << l->size() << " entries";
    EXPECT_EQ(l.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(l.error()).find(fmt::format("takes more than {} bytes in memory", grenzen.liste_bytes_max)),
              std::string::npos)
        << details(l.error());
  }
}

// A busy server (429, 503, with or without Retry-After) refuses a few
// requests, then takes them: the connection check passes and the file is
// copied whole, its body read again from the local file for each try.
TEST(FeindBelegt, WirdAbgewartetUndDieDateiKopiert) {
  struct Fall {
    std::string dienst;
    int status;
    nlohmann::json retry_after;  // null: none
  };
  const std::vector<Fall> faelle = {{"webdav", 503, nullptr},
                                    {"webdav", 503, "0"},
                                    {"webdav", 429, "1"},
                                    {"s3", 503, nullptr},
                                    {"s3", 429, "Thu, 01 Jan 2015 00:00:00 GMT"}};
  test::TempOrdner lokal;
  const std::string inhalt = test::muster(300 * 1024);
  test::datei_schreiben(lokal / "f", inhalt);
  Dienstgrenzen g;
  g.drossel_erste_pause_ms = 50;
  for (const auto& f : faelle) {
    const std::string fall = fmt::format("{} {} {}", f.dienst, f.status, f.retry_after.dump());
    auto sp = dienstspeicher_bauen(f.dienst, f.dienst == "s3" ? s3_konfig("belegt-s3")
                                                             : Dienstkonfiguration{{"endpoint", test::feind_url("belegt-dav")},
                                                                                   {"root", "/"}}, g);
    ASSERT_TRUE(sp);
    const std::string pfad = fmt::format("o/f{}", f.status);
    const auto vorher = test::logstand();
    test::steuern({{"belegt", 2}, {"belegt_status", f.status}, {"belegt_retry_after", f.retry_after}});
    auto p = test::binnen(60s, [&] { return (*sp)->verbindung_pruefen(); });
    ASSERT_TRUE(p) << fall << ": " << details(p.error());
    test::steuern({{"belegt", 2}});
    auto h = test::binnen(60s, [&] { return (*sp)->hochladen(pfad, lokal / "f"); });
    ASSERT_TRUE(h) << fall << ": " << details(h.error());
    EXPECT_EQ(test::zaehlen(test::anfragen(vorher), "belegt", f.status), 4u) << fall;
    ASSERT_TRUE(herunterladen_nach(**sp, pfad, lokal / "zurueck")) << fall;
    EXPECT_TRUE(test::datei_lesen(lokal / "zurueck") == inhalt) << fall;
  }
}

// A backup run against a busy server on four connections: every file is
// copied, where the first refusal used to end the run.
TEST(FeindBelegt, LaufKopiertJedeDatei) {
  test::Fernlauf l;
  l.profil.ziel.pfad = "lauf";
  ASSERT_TRUE(profil_speichern(l.daten, l.profil));
  l.grenzen.uebertragungen = 4;
  for (int i = 0; i < 8; ++i) test::datei_schreiben(l.q / fmt::format("f{}", i), fmt::format("inhalt {}", i));
  Dienstgrenzen g;
  g.drossel_wiederholungen = 12;
  const Speicherfabrik fabrik = [&](const Profil&, const Zielgeheimnis&,
                                    const Cloudzugang&) -> std::expected<Fernspeicher_ptr, Meldung> {
    return dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url("belegt-dav")}, {"root", "/"}}, g);
  };
  const auto vorher = test::logstand();
  test::steuern({{"belegt", 10}, {"belegt_status", 503}, {"belegt_retry_after", "0"}});
  auto sperre = l.daten.lauf_sperren();
  ASSERT_TRUE(sperre);
  const Laufoptionen o = l.optionen(*sperre, Ueberschreiben::immer);
  Laufrahmen rahmen(l.daten, l.profil, l.b, Vorgang::sicherung);
  const Laufergebnis e = test::binnen(120s, [&] {
    return rahmen.beenden(fern_sichern(l.profil, o, rahmen.kontext(), fabrik, l.grenzen));
  });
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg) << (e.meldung ? details(*e.meldung) : "");
  EXPECT_EQ(e.summen.kopiert, 8u);
  EXPECT_EQ(test::zaehlen(test::anfragen(vorher), "belegt", 503), 10u);
}

// A run cancelled (Ctrl-C, SIGTERM) while a request waits: for a busy
// server that asked for 30 s, or for a connect the server never takes (its
// queue of connections is full). The wait ends at once and the upload fails.
TEST(FeindBelegt, AbbruchBeendetDasWarten) {
  // A listening socket whose queue is full: a further connect hangs.
  const test::VollerLauscher voll;
  const std::string haengt = fmt::format("http://127.0.0.1:{}/dav", voll.port());

  test::TempOrdner lokal;
  test::datei_schreiben(lokal / "f", "inhalt");
  for (const auto& [fall, endpunkt] : {std::pair{"busy", test::feind_url("belegt-dav")}, std::pair{"connect", haengt}}) {
    auto sp = dienstspeicher_bauen("webdav", {{"endpoint", endpunkt}, {"root", "/"}}, Dienstgrenzen{});
    ASSERT_TRUE(sp);
    test::steuern({{"belegt", 3}, {"belegt_status", 503}, {"belegt_retry_after", "30"}});
    std::stop_source abbruch;
    std::thread signal([&] {
      std::this_thread::sleep_for(500ms);
      abbruch.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    const auto h = [&] {
      const plattform::Abbruchbereich bereich(abbruch.get_token());
      return (*sp)->hochladen("o/abgebrochen", lokal / "f");
    }();
    signal.join();
    EXPECT_FALSE(h) << fall;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << fall;
    test::steuern({{"belegt", 0}});
  }
}

// A server that never stops refusing ends the request after the bounds:
// the retries, the longest single wait, the wait in all; the details say
// which.
TEST(FeindBelegt, EndetNachDenGrenzen) {
  struct Fall {
    std::string name;
    Dienstgrenzen grenzen;
    std::string retry_after;
    std::string text;
    std::size_t anfragen;
  };
  Dienstgrenzen drei, lang, gesamt;
  drei.drossel_wiederholungen = 3;
  gesamt.drossel_wartezeit_gesamt_sekunden = 1;
  const std::vector<Fall> faelle = {
      {"retries", drei, "0", "HTTP 503 Service Unavailable: SlowDown: busy (the server stayed busy through 3 retries)", 4},
      {"one wait", lang, "3600", "the server asks to wait 3600 s, longer than the 60 s waited for", 1},
      {"all waits", gesamt, "1", "the server stayed busy through 1 retries, and a request waits at most 1 s", 2}};
  test::TempOrdner lokal;
  test::datei_schreiben(lokal / "f", "inhalt");
  for (const auto& f : faelle) {
    auto sp = dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url("belegt-dav")}, {"root", "/"}}, f.grenzen);
    ASSERT_TRUE(sp);
    const auto vorher = test::logstand();
    test::steuern({{"belegt", 1000}, {"belegt_status", 503}, {"belegt_retry_after", f.retry_after}});
    auto h = test::binnen(60s, [&] { return (*sp)->hochladen("o/nie", lokal / "f"); });
    test::steuern({{"belegt", 0}});
    ASSERT_FALSE(h) << f.name;
    EXPECT_EQ(h.error().schluessel, "datei.fehler_unbekannt");
    EXPECT_NE(details(h.error()).find(f.text), std::string::npos) << f.name << ": " << details(h.error());
    EXPECT_EQ(test::zaehlen(test::anfragen(vorher), "belegt", 503), f.anfragen) << f.name;
  }
}

// A transfer whose connection is lost under it (an upload without an
// answer, a download cut in mid-body) is done once more on a new
// connection and succeeds; one the server refuses with a status is not
// sent again and fails with that status.
TEST(FeindAbriss, VerloreneVerbindungWirdNeuVersuchtEinStatusNicht) {
  struct Fall {
    std::string name;
    nlohmann::json steuerung;
    bool herunter;
    bool erfolg;
    std::string methode;
    std::size_t anfragen;  // of that method for the file
  };
  const std::vector<Fall> faelle = {
      {"upload without an answer", {{"abreissen", 1}}, false, true, "PUT", 2},
      {"download cut in mid-body", {{"abreissen", 1}}, true, true, "GET", 2},
      {"upload refused with 403", {{"belegt", 1}, {"belegt_status", 403}}, false, false, "PUT", 1},
  };
  test::TempOrdner lokal;
  const std::string inhalt = test::muster(200 * 1024);
  test::datei_schreiben(lokal / "f", inhalt);
  const Dienstkonfiguration konfig{{"endpoint", test::feind_url("belegt-dav")}, {"root", "/"}};
  {
    // The folder is there: a refused upload is not one into a missing folder.
    auto vorab = dienstspeicher_bauen("webdav", konfig);
    ASSERT_TRUE(vorab);
    ASSERT_TRUE((*vorab)->ordner_anlegen("abriss"));
  }
  for (const auto& f : faelle) {
    const std::string pfad = "abriss/" + std::to_string(&f - faelle.data());
    if (f.herunter) {
      auto vorab = dienstspeicher_bauen("webdav", konfig);
      ASSERT_TRUE(vorab);
      ASSERT_TRUE((*vorab)->hochladen(pfad, lokal / "f")) << f.name;
    }
    // A new backend: its first transfer is on a new connection, which curl
    // itself never tries again.
    auto sp = dienstspeicher_bauen("webdav", konfig);
    ASSERT_TRUE(sp);
    const auto vorher = test::logstand();
    test::steuern(f.steuerung);
    const bool gelungen = test::binnen(60s, [&] {
      if (!f.herunter) {
        auto r = (*sp)->hochladen(pfad, lokal / "f");
        if (!r && !f.erfolg) {
          EXPECT_NE(details(r.error()).find("HTTP 403"), std::string::npos) << details(r.error());
        }
        return r.has_value();
      }
      auto r = herunterladen_nach(**sp, pfad, lokal / "zurueck");
      return r && test::datei_lesen(lokal / "zurueck") == inhalt;
    });
    test::steuern({{"abreissen", 0}, {"belegt", 0}});
    EXPECT_EQ(gelungen, f.erfolg) << f.name;
    std::size_t anfragen = 0;
    // An upload goes to the file's part file first.
    const std::string teil = "abriss/" + plattform::teildatei_name(pfad.substr(pfad.rfind('/') + 1));
    for (const auto& a : test::anfragen(vorher)) {
      const auto& p = a["pfad"].get_ref<const std::string&>();
      anfragen += a["m"] == f.methode && (p.ends_with(pfad) || p.ends_with(teil));
    }
    EXPECT_EQ(anfragen, f.anfragen) << f.name;
  }
}

// A busy answer on one connection holds the backend's other connections
// too: the second one, which was never refused itself, waits with the
// first until the time the server asked for.
TEST(FeindBelegt, AlleVerbindungenWartenGemeinsam) {
  test::TempOrdner lokal;
  test::datei_schreiben(lokal / "f", "inhalt");
  auto erste = dienstspeicher_bauen("webdav", {{"endpoint", test::feind_url("belegt-dav")}, {"root", "/"}});
  ASSERT_TRUE(erste);
  auto zweite = (*erste)->zweitverbindung({});
  ASSERT_TRUE(zweite);
  const auto vorher = test::logstand();
  test::steuern({{"belegt", 1}, {"belegt_status", 429}, {"belegt_retry_after", "4"}});
  auto laeuft = std::async(std::launch::async, [&] { return (*erste)->hochladen("gemeinsam/a", lokal / "f"); });
  // Once the first connection has been refused (and has read the answer):
  for (int warten = 0; warten < 5000 && test::zaehlen(test::anfragen(vorher), "belegt", 429) == 0; ++warten)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  const auto beginn = std::chrono::steady_clock::now();
  auto r = test::binnen(60s, [&] { return zweite->hochladen("gemeinsam/b", lokal / "f"); });
  const auto dauer = std::chrono::steady_clock::now() - beginn;
  EXPECT_TRUE(r) << details(r.error());
  EXPECT_TRUE(laeuft.get());
  EXPECT_GE(dauer, 2s);
  EXPECT_EQ(test::zaehlen(test::anfragen(vorher), "belegt", 429), 1u);
}

}  // namespace
}  // namespace korvane
