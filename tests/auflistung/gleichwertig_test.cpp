// Every storage service that answers metadata from its folder listings
// (`auflistung_wie_metadaten`) does so with exactly the facts of its single
// request: compared path by path on the real WebDAV (apache2) and S3
// (s3rver behind the SigV4 proxy) servers and on the cloud stand-ins, for
// names with blanks, umlauts and "%", folders of several pages, missing
// files and folders, subfolders, and a file changed between the listing and
// an upload through the buffer.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "../dienste/attrappe.hpp"
#include "../dienste/diensthilfe.hpp"
#include "testserver.hpp"
#include "korvane/dienste/dienstformate.hpp"
#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/dienste/endpunkte.hpp"
#include "korvane/speicher/auflistungspuffer.hpp"
#include "testhilfe.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using test::bytes;
using test::details;
using test::Testserver;

// One server of each kind per test process; the cloud stand-ins with the
// endpoint table pointed at them.
Testserver& server(const std::string& art) {
  if (art == "cloud") return test::fake();
  static std::map<std::string, std::unique_ptr<Testserver>> laufend;
  auto& s = laufend[art];
  if (!s) s = std::make_unique<Testserver>(art);
  return *s;
}

Dienstkonfiguration konfig(const std::string& dienst) {
  if (dienst == "webdav")
    return {{"endpoint", server("webdav").url() + "/dav"}, {"root", "/"}, {"username", "korvane"}, {"password", "geheim"}};
  if (dienst == "s3")
    return {{"bucket", "korvane"}, {"access_key_id", "S3RVER"}, {"secret_access_key", "S3RVER"},
            {"root", "/"},         {"region", "auto"},          {"endpoint", server("s3").url()}};
  server("cloud");
  const std::string k = dienst == "onedrive" ? "od" : dienst == "dropbox" ? "db" : "gd";
  Dienstkonfiguration p = {{"refresh_token", "rt-" + k}, {"client_id", "id-" + k}};
  if (dienst != "onedrive") p.emplace_back("client_secret", "geheim-" + k);
  p.emplace_back("root", "/");
  return p;
}

class Gleichwertig : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Dienstgrenzen g;
    g.s3_seite = 3;  // several pages with a few files (the cloud stand-ins page by 3 anyway)
    auto s = dienstspeicher_bauen(GetParam(), konfig(GetParam()), g);
    ASSERT_TRUE(s) << details(s.error());
    speicher_ = *s;
    ASSERT_TRUE(speicher_->auflistung_wie_metadaten());
    puffer_ = std::make_shared<Auflistungspuffer>(speicher_);
  }

  // A folder of each test's own, so tests share the servers.
  std::string ort() const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 16) + " %ä";
  }

  // Both answers for `pfad`: the buffer's first (it lists on first use).
  void vergleichen(const std::string& pfad) {
    auto gepuffert = puffer_->metadaten(pfad);
    auto einzeln = speicher_->metadaten(pfad);
    ASSERT_TRUE(einzeln) << pfad << ": " << details(einzeln.error());
    ASSERT_TRUE(gepuffert) << pfad << ": " << details(gepuffert.error());
    EXPECT_EQ(*gepuffert, *einzeln) << pfad;
  }

  Fernspeicher_ptr speicher_;
  std::shared_ptr<Auflistungspuffer> puffer_;
  test::TempOrdner lokal_;
};

INSTANTIATE_TEST_SUITE_P(Dienste, Gleichwertig, ::testing::Values("webdav", "s3", "onedrive", "dropbox", "gdrive"));

TEST_P(Gleichwertig, ListingAnswersWithTheFactsOfTheSingleRequest) {
  const std::string o = ort();
  const std::vector<std::string> dateien = {
      "mit Leerzeichen.txt", "Grüße äöü ß.txt", "100% sicher.txt", "a%20b.txt", "plus+und&=.txt",
      "#raute", "leer", "Zahl 1", "Zahl 2", "Zahl 3", "Unter ordner/innen ä %.txt"};
  for (const auto& d : dateien) {
    const std::string inhalt = d == "leer" ? "" : d;
    auto w = speicher_->schreiben(o + "/" + d, bytes(inhalt));
    ASSERT_TRUE(w) << d << ": " << details(w.error());
  }
  ASSERT_TRUE(speicher_->ordner_anlegen(o + "/leerer Ordner"));

  std::vector<std::string> pfade;
  for (const auto& d : dateien) pfade.push_back(o + "/" + d);
  for (const char* p : {"Unter ordner", "leerer Ordner", "fehlt.txt", "fehlender Ordner", "fehlender Ordner/x.txt",
                        "Unter ordner/fehlt"})
    pfade.push_back(o + "/" + p);
  pfade.push_back(o);  // from the listing of the base
  for (const auto& p : pfade) {
    const auto vorher = puffer_->zaehler().einzeln;
    vergleichen(p);
    EXPECT_EQ(puffer_->zaehler().einzeln, vorher) << p << " was not answered from the listing";
  }

  // All of them came from listings: the test folder, its subfolder, the
  // missing folder and the base.
  EXPECT_EQ(puffer_->zaehler(),
            (Pufferzaehler{.auflistungen = 4, .aus_auflistung = pfade.size(), .einzeln = 0}));
  auto m = puffer_->metadaten(o + "/Grüße äöü ß.txt");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->groesse, std::string("Grüße äöü ß.txt").size());
  EXPECT_TRUE((*m)->geaendert.has_value());
}

TEST_P(Gleichwertig, AFileChangedBetweenListingAndUploadShowsItsNewFacts) {
  const std::string o = ort();
  const std::string p = o + "/geändert 50%.txt";
  ASSERT_TRUE(speicher_->schreiben(p, bytes("alt")));
  ASSERT_TRUE(speicher_->schreiben(o + "/daneben", bytes("bleibt")));
  vergleichen(p);  // listed now
  const auto vorher = *puffer_->metadaten(p);
  ASSERT_TRUE(vorher);

  // Changed behind the buffer's back, a second later (the services keep
  // whole seconds at best), then uploaded through it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(speicher_->schreiben(p, bytes("hinter dem Rücken")));
  test::datei_schreiben(lokal_ / "neu", "der neue Inhalt, länger");
  const auto einzeln = puffer_->zaehler().einzeln;
  auto h = puffer_->hochladen(p, lokal_ / "neu");
  ASSERT_TRUE(h) << details(h.error());

  vergleichen(p);
  auto nachher = puffer_->metadaten(p);
  ASSERT_TRUE(nachher && *nachher);
  EXPECT_EQ((*nachher)->groesse, std::string("der neue Inhalt, länger").size());
  if (GetParam() == "webdav" || GetParam() == "s3") {
    // The stand-ins report one fixed time.
    ASSERT_TRUE((*nachher)->geaendert && vorher->geaendert);
    EXPECT_GT(*(*nachher)->geaendert, *vorher->geaendert);
  }
  // Only the uploaded path went to the storage (twice here); its neighbour still comes from the listing.
  vergleichen(o + "/daneben");
  EXPECT_EQ(puffer_->zaehler().einzeln - einzeln, 2U);
  EXPECT_EQ(puffer_->zaehler().auflistungen, 1U);
}

TEST(GleichwertigWebdav, ANameTheServerHoldsAsBytesIsAskedAsItIs) {
  auto& s = server("webdav");
  const fs::path ordner = s.daten() / "roh";
  fs::create_directories(ordner);
  test::datei_schreiben(ordner / "kaputt\xff.txt", "22");  // listed as "kaputt\uFFFD.txt"
  fs::permissions(ordner, fs::perms::all);
  auto sp = dienstspeicher_bauen("webdav", konfig("webdav"));
  ASSERT_TRUE(sp);
  Auflistungspuffer puffer(*sp);
  for (const std::string name : {"kaputt\xEF\xBF\xBD.txt", "fehlt"}) {
    auto a = puffer.metadaten("roh/" + name);
    auto b = (*sp)->metadaten("roh/" + name);
    ASSERT_TRUE(a && b) << name;
    EXPECT_EQ(*a, *b) << name;
    EXPECT_FALSE(*a) << name;
  }
  EXPECT_EQ(puffer.zaehler().einzeln, 1U);
}

TEST(GleichwertigS3, ListingTimesKeepWholeSecondsLikeTheHeadRequest) {
  // S3 lists times with milliseconds, HEAD with whole seconds.
  auto seite = dienste::s3_auflistung_lesen(
      "<ListBucketResult><Contents><Key>p/a</Key><Size>3</Size>"
      "<LastModified>2024-05-01T12:30:45.999Z</LastModified></Contents>"
      "<IsTruncated>false</IsTruncated></ListBucketResult>",
      "p/");
  ASSERT_TRUE(seite);
  ASSERT_EQ(seite->eintraege.size(), 1U);
  EXPECT_EQ(seite->eintraege[0].geaendert, dienste::http_datum_lesen("Wed, 01 May 2024 12:30:45 GMT"));
}

}  // namespace
}  // namespace korvane
