// The listing buffer in front of a storage in memory: its answers are those
// of the storage's own metadata request, from one listing per folder; writes
// through it, failed and oversized listings, names listed twice and names
// the storage might take for another one go to the storage.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>

#include <fmt/format.h>

#include "../fern/testspeicher.hpp"
#include "korvane/speicher/auflistungspuffer.hpp"

namespace korvane {
namespace {

using test::ticks_aus_unix;

// A storage in memory whose listing reports what its metadata request does.
struct Listenspeicher : test::Testspeicher {
  bool auflistung_wie_metadaten() const override { return true; }
};

struct Aufbau {
  std::shared_ptr<Listenspeicher> s = std::make_shared<Listenspeicher>();
  test::TempOrdner t;

  Aufbau() {
    s->dateien["o/a b.txt"] = {"eins", ticks_aus_unix(1600000000)};
    s->dateien["o/Grüße 100%.txt"] = {"zwei!", ticks_aus_unix(1600000001, 5)};
    s->dateien["o/ohne zeit"] = {"", std::nullopt};
    s->dateien["o/u/tief.txt"] = {"tief", ticks_aus_unix(1600000002)};
    s->dateien["oben.txt"] = {"oben", ticks_aus_unix(1600000003)};
    s->ordner.insert("o/leer");
  }

  std::shared_ptr<Auflistungspuffer> puffer(Puffergrenzen g = {}) { return std::make_shared<Auflistungspuffer>(s, g); }

  plattform::Pfad lokal(const std::string& inhalt) {
    const auto p = t / "lokal";
    test::datei_schreiben(p, inhalt);
    return p;
  }
};

// What the storage's own request answers now.
std::optional<Fernmetadaten> direkt(Fernspeicher& s, const std::string& pfad) {
  auto m = s.metadaten(pfad);
  EXPECT_TRUE(m.has_value()) << pfad;
  return m ? *m : std::nullopt;
}

TEST(Auflistungspuffer, AnswersLikeTheStorageFromOneListingPerFolder) {
  Aufbau a;
  auto p = a.puffer();
  const std::vector<std::string> pfade = {"o/a b.txt", "o/Grüße 100%.txt", "o/ohne zeit", "o/u", "o/leer",
                                          "o/fehlt",   "o/u/tief.txt",     "o/u/fehlt",   "kein/ordner/x",
                                          "oben.txt",  "o",                "kein"};
  std::vector<std::optional<Fernmetadaten>> erwartet;
  for (const auto& pfad : pfade) erwartet.push_back(direkt(*a.s, pfad));
  a.s->aufrufe.clear();

  for (std::size_t i = 0; i < pfade.size(); ++i) {
    auto m = p->metadaten(pfade[i]);
    ASSERT_TRUE(m) << pfade[i];
    EXPECT_EQ(*m, erwartet[i]) << pfade[i];
  }
  // Folders "o", "o/u", "kein/ordner" and the base: one listing each, no single request.
  EXPECT_EQ(a.s->aufrufe["auflisten"], 4);
  EXPECT_EQ(a.s->aufrufe["metadaten"], 0);
  EXPECT_EQ(p->zaehler(), (Pufferzaehler{.auflistungen = 4, .aus_auflistung = pfade.size(), .einzeln = 0}));
  EXPECT_TRUE(p->auflisten("o").has_value());
  EXPECT_EQ(a.s->aufrufe["auflisten"], 5);  // listings asked of it go to the storage

  // Paths no listing answers for: the base, an empty or unusable name.
  for (const std::string pfad : {"", "o/", "o/..", "o/\xff"}) {
    EXPECT_EQ(*p->metadaten(pfad), direkt(*a.s, pfad)) << pfad;
  }
  EXPECT_EQ(p->zaehler().einzeln, 4U);
}

TEST(Auflistungspuffer, WritesThroughItAreAskedOfTheStorageAgain) {
  struct Fall {
    const char* was;
    std::function<void(Aufbau&, Fernspeicher&)> schreiben;
    std::vector<std::string> geaendert;  // paths whose facts changed
    std::size_t neu_gelistet = 0;        // of them answered by listing their folder anew
  };
  const std::vector<Fall> faelle = {
      {"upload replaces",
       [](Aufbau& a, Fernspeicher& p) { ASSERT_TRUE(p.hochladen("o/a b.txt", a.lokal("viel laenger"))); },
       {"o/a b.txt"}},
      {"upload adds with folders above",
       [](Aufbau& a, Fernspeicher& p) { ASSERT_TRUE(p.hochladen("o/neu/tiefer/n.txt", a.lokal("n"))); },
       {"o/neu", "o/neu/tiefer", "o/neu/tiefer/n.txt"}},
      {"write from memory",
       [](Aufbau&, Fernspeicher& p) { ASSERT_TRUE(p.schreiben("o/log", std::as_bytes(std::span("xy", 2)))); },
       {"o/log"}},
      {"folder created",
       [](Aufbau&, Fernspeicher& p) { ASSERT_TRUE(p.ordner_anlegen("o/neuer ordner")); },
       {"o/neuer ordner"}},
      {"file deleted",
       [](Aufbau&, Fernspeicher& p) { ASSERT_TRUE(p.loeschen("o/Grüße 100%.txt", false)); },
       {"o/Grüße 100%.txt"}},
      {"last file below a folder deleted",
       [](Aufbau&, Fernspeicher& p) { ASSERT_TRUE(p.loeschen("o/u/tief.txt", false)); },
       {"o/u", "o/u/tief.txt"}},
      {"folder deleted with everything in it",
       [](Aufbau& a, Fernspeicher& p) {
         // As WebDAV does: the content goes with the folder.
         a.s->stoerung = [&a](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op == "loeschen") std::erase_if(a.s->dateien, [&](const auto& d) { return d.first.starts_with(pfad + "/"); });
           return std::nullopt;
         };
         ASSERT_TRUE(p.loeschen("o/u", true));
         a.s->stoerung = nullptr;
       },
       {"o/u", "o/u/tief.txt"},
       1},
      {"a failed upload may have left something",
       [](Aufbau& a, Fernspeicher& p) {
         a.s->stoerung = [&a](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op != "hochladen") return std::nullopt;
           a.s->dateien[pfad] = {"teil", ticks_aus_unix(1)};
           return datei_fehler("cut off");
         };
         EXPECT_FALSE(p.hochladen("o/fehlt", a.lokal("ganz")));
         a.s->stoerung = nullptr;
       },
       {"o/fehlt"}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    Aufbau a;
    a.s->uhr = 1700000000;
    auto p = a.puffer();
    std::set<std::string> alle = {"o/a b.txt", "o/Grüße 100%.txt", "o/fehlt", "o/u", "o/u/tief.txt", "o/ohne zeit"};
    alle.insert(f.geaendert.begin(), f.geaendert.end());
    std::map<std::string, std::optional<Fernmetadaten>> vorher;
    for (const auto& pfad : alle) vorher[pfad] = *p->metadaten(pfad);  // everything listed now
    f.schreiben(a, *p);
    const auto einzeln = p->zaehler().einzeln;
    for (const auto& pfad : alle) EXPECT_EQ(*p->metadaten(pfad), direkt(*a.s, pfad)) << pfad;
    for (const auto& pfad : f.geaendert) EXPECT_NE(vorher[pfad], direkt(*a.s, pfad)) << pfad << " did not change";
    // Only what the write touched went to the storage.
    EXPECT_EQ(p->zaehler().einzeln - einzeln, f.geaendert.size() - f.neu_gelistet);
  }
}

TEST(Auflistungspuffer, AFailedOrOversizedListingLeavesTheFolderToSingleRequests) {
  Aufbau a;
  a.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "auflisten" && pfad == "o") return datei_fehler("HTTP 500");
    if (op == "metadaten" && pfad == "o/kaputt") return datei_fehler("HTTP 403");
    return std::nullopt;
  };
  for (int i = 0; i < 40; ++i) a.s->dateien[fmt::format("gross/{}", i)] = {"g", ticks_aus_unix(1)};
  auto p = a.puffer(Puffergrenzen{.ordner_max = 8, .eintraege_max = 39});
  for (const std::string pfad : {"o/a b.txt", "o/fehlt", "gross/1", "gross/fehlt", "o/ohne zeit", "gross/2"})
    EXPECT_EQ(*p->metadaten(pfad), direkt(*a.s, pfad)) << pfad;
  // The storage's failure comes back as it is.
  auto f = p->metadaten("o/kaputt");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), datei_fehler("HTTP 403"));
  // Each folder was listed once only, and nothing of them is held.
  EXPECT_EQ(a.s->aufrufe["auflisten"], 2);
  EXPECT_EQ(p->zaehler().aus_auflistung, 0U);
  EXPECT_EQ(p->eintraege_gehalten(), 0U);
}

TEST(Auflistungspuffer, NamesListedTwiceOrInAnotherFormAreAskedOfTheStorage) {
  Aufbau a;
  for (const char* n : {"doppelt", "gleich", "Groß.txt", "a\xcc\x88.txt" /* "ä" decomposed */, "ANDERS"})
    a.s->dateien[std::string("n/") + n] = {"1", ticks_aus_unix(1)};
  // Listed twice, with other facts and with the same; and a name the
  // storage holds as bytes that are not UTF-8.
  a.s->untergeschoben["n"] = {{"doppelt", 0, std::nullopt, true},
                              {"gleich", 1, ticks_aus_unix(1), false},
                              {"kaputt\xEF\xBF\xBD", 1, std::nullopt, false}};
  auto p = a.puffer();
  struct Fall {
    std::string name;
    bool einzeln;
  };
  for (const Fall& f : std::vector<Fall>{{"doppelt", true},
                                         {"gleich", false},
                                         {"GROSS.TXT", true},
                                         {"\xc3\xa4.txt", true},  // "ä" composed
                                         {"anders", true},
                                         {"kaputt\xEF\xBF\xBD", true},
                                         {"ANDERS", false},
                                         {"GLEICH", true},  // listed as its own loose form
                                         {"Groß.txt", false},
                                         {"ganz anders", false}}) {
    const auto vorher = p->zaehler().einzeln;
    EXPECT_EQ(*p->metadaten("n/" + f.name), direkt(*a.s, "n/" + f.name)) << f.name;
    EXPECT_EQ(p->zaehler().einzeln - vorher, f.einzeln ? 1U : 0U) << f.name;
  }
  EXPECT_EQ(loser_name("Straße ÄÖÜ"), loser_name("STRASSE äöü"));
  EXPECT_NE(loser_name("a.txt"), loser_name("b.txt"));
}

TEST(Auflistungspuffer, HoldsABoundedNumberOfFoldersAndEntries) {
  Aufbau a;
  for (int o = 0; o < 4; ++o)
    for (int d = 0; d < 3; ++d) a.s->dateien[fmt::format("f{}/{}", o, d)] = {"x", ticks_aus_unix(1)};
  auto p = a.puffer(Puffergrenzen{.ordner_max = 2, .eintraege_max = 7});
  const auto fragen = [&](int o) { EXPECT_EQ(*p->metadaten(fmt::format("f{}/0", o)), direkt(*a.s, fmt::format("f{}/0", o))); };
  fragen(0);
  fragen(1);
  fragen(0);  // held
  EXPECT_EQ(p->zaehler().auflistungen, 2U);
  fragen(2);  // f1 goes, the least recently used
  fragen(0);
  EXPECT_EQ(p->zaehler().auflistungen, 3U);
  fragen(1);
  EXPECT_EQ(p->zaehler().auflistungen, 4U);
  EXPECT_LE(p->eintraege_gehalten(), 7U);
  // Uploads add entries to a held folder; the bound holds all the same.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p->hochladen(fmt::format("f1/neu{}", i), a.lokal("n")));
  EXPECT_LE(p->eintraege_gehalten(), 7U);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*p->metadaten(fmt::format("f1/neu{}", i)), direkt(*a.s, fmt::format("f1/neu{}", i)));
  EXPECT_EQ(p->zaehler().einzeln + p->zaehler().aus_auflistung, 11U);
}

// Second connections that bound a listing in bytes as the HTTP backends do
// when told to (`listengrenze_setzen`), and note the bounds they were told.
struct Bytesgrenzspeicher : Listenspeicher {
  std::mutex m;
  std::set<std::uint64_t> gesetzt;
  std::set<std::uint64_t> selbst_gesetzt;  // on this, the run's own connection
  void listengrenze_setzen(std::uint64_t bytes) override {
    std::lock_guard l(m);
    selbst_gesetzt.insert(bytes);
  }
  Fernspeicher_ptr zweitverbindung(std::stop_token) override {
    struct Verbindung : test::Testverbindung {
      Verbindung(Bytesgrenzspeicher& s) : Testverbindung(s), s_(s) {}
      void listengrenze_setzen(std::uint64_t bytes) override {
        grenze_ = std::min(grenze_, bytes);
        std::lock_guard l(s_.m);
        s_.gesetzt.insert(bytes);
      }
      std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view p) override {
        auto l = Testverbindung::auflisten(p);
        std::uint64_t bytes = 0;
        if (l)
          for (const auto& e : *l) bytes += eintragsbytes(e);
        if (bytes > grenze_) return std::unexpected(datei_fehler("listing too large"));
        return l;
      }
      Bytesgrenzspeicher& s_;
      std::uint64_t grenze_ = UINT64_MAX;
    };
    return std::make_shared<Verbindung>(*this);
  }
};

// What the listings held and those on their way take is bounded in bytes,
// not only in entries: a folder of few entries with long names is not held,
// and a listing taken ahead may take only its share on its way.
TEST(Auflistungspuffer, HoldsListingsWithinABoundInBytesAlsoOnTheirWay) {
  auto s = std::make_shared<Bytesgrenzspeicher>();
  std::vector<std::string> pfade;
  for (int o = 0; o < 4; ++o) {
    for (int d = 0; d < 3; ++d) {
      pfade.push_back(fmt::format("f{}/{}", o, d));
      s->dateien[pfade.back()] = {"x", ticks_aus_unix(1600000000)};
    }
    // Between them a folder of five entries of 1,000-byte names: 5,320 bytes.
    if (o == 1)
      for (char c = 'a'; c < 'f'; ++c) {
        pfade.push_back("lang/" + std::string(1000, c));
        s->dateien[pfade.back()] = {"y", ticks_aus_unix(1600000001)};
      }
  }
  const Puffergrenzen g{.ordner_max = 8, .eintraege_max = 1000, .bytes_max = 4000, .voraus_max = 1};
  {
    Auflistungspuffer p(s, g);
    p.vorausschau(pfade);
    for (const auto& pfad : pfade) {
      auto m = p.metadaten(pfad);
      ASSERT_TRUE(m) << pfad;
      EXPECT_EQ(*m, direkt(*s, pfad)) << pfad;
      EXPECT_LE(p.bytes_gehalten(), 4000U);
    }
    // The long names were asked one by one; every other path from a listing.
    EXPECT_EQ(p.zaehler().einzeln, 5U);
    EXPECT_EQ(p.zaehler().aus_auflistung, pfade.size() - 5);
    // A listing taken ahead is bounded by its share, bytes_max / (voraus_max
    // + 1); one that no worker took in time runs on the run's own
    // connection, whose bounds no listing ahead ever lowers.
    std::lock_guard l(s->m);
    for (std::uint64_t b : s->gesetzt) EXPECT_EQ(b, 2000U);
    EXPECT_TRUE(s->selbst_gesetzt.empty());
  }
  // Listed on the buffer's own connection, the folder is not held either.
  Auflistungspuffer p(s, g);
  const std::string lang = "lang/" + std::string(1000, 'b');
  EXPECT_EQ(*p.metadaten(lang), direkt(*s, lang));
  EXPECT_EQ(*p.metadaten("lang/fehlt"), direkt(*s, "lang/fehlt"));
  EXPECT_EQ(p.zaehler(), (Pufferzaehler{.auflistungen = 1, .aus_auflistung = 0, .einzeln = 2}));
  EXPECT_EQ(p.bytes_gehalten(), 0U);
  EXPECT_EQ(*p.metadaten("f0/1"), direkt(*s, "f0/1"));
  EXPECT_EQ(p.bytes_gehalten(), 3 * (EINTRAG_GRUNDBYTES + 1));  // each name once: no loose form besides
}

// Records the paths of each request for many at once.
struct Stapelspeicher : Listenspeicher {
  std::vector<std::vector<std::string>> stapel;
  std::vector<Metadatenergebnis> metadaten_alle(std::span<const std::string> pfade) override {
    stapel.emplace_back(pfade.begin(), pfade.end());
    return Listenspeicher::metadaten_alle(pfade);
  }
};

TEST(Auflistungspuffer, ManyPathsAtOnceAnswerAsOneAfterTheOther) {
  // The listings answer what they hold; the rest goes to the storage in one
  // request, in order, its failures at their places.
  const auto aufbauen = [] {
    auto s = std::make_shared<Stapelspeicher>();
    s->dateien["o/a b.txt"] = {"eins", ticks_aus_unix(1600000000)};
    s->dateien["o/ANDERS"] = {"x", ticks_aus_unix(1)};
    s->dateien["kaputt/x"] = {"y", ticks_aus_unix(2)};
    s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
      if (op == "auflisten" && pfad == "kaputt") return datei_fehler("HTTP 500");
      if (op == "metadaten" && pfad == "kaputt/verboten") return datei_fehler("HTTP 403");
      return std::nullopt;
    };
    return s;
  };
  const std::vector<std::string> pfade = {"o/a b.txt", "o/\xff", "kaputt/x", "o/fehlt", "o/anders",
                                          "",          "kaputt/verboten", "o/ANDERS"};
  auto einzeln_s = aufbauen();
  Auflistungspuffer einzeln(einzeln_s);
  std::vector<Metadatenergebnis> erwartet;
  for (const auto& p : pfade) erwartet.push_back(einzeln.metadaten(p));
  ASSERT_FALSE(erwartet[6]);

  auto alle_s = aufbauen();
  Auflistungspuffer alle(alle_s);
  EXPECT_EQ(alle.metadaten_alle(pfade), erwartet);
  EXPECT_EQ(alle.zaehler(), einzeln.zaehler());
  EXPECT_EQ(alle_s->aufrufe["auflisten"], einzeln_s->aufrufe["auflisten"]);
  EXPECT_EQ(alle_s->stapel,
            (std::vector<std::vector<std::string>>{{"o/\xff", "kaputt/x", "o/anders", "", "kaputt/verboten"}}));
  // Everything answered from the listings: the storage is not asked.
  alle_s->stapel.clear();
  EXPECT_EQ(alle.metadaten_alle(std::vector<std::string>{"o/a b.txt", "o/fehlt"}),
            (std::vector<Metadatenergebnis>{erwartet[0], erwartet[3]}));
  EXPECT_TRUE(alle_s->stapel.empty());
}

// Told the order of the paths, the buffer takes the next folders' listings
// ahead on second connections and answers as the storage does. Here the
// listing of "f3" is taken at once but handed back only after a write into
// "f3" through the buffer: that listing must not answer.
TEST(Auflistungspuffer, ListingsTakenAheadAnswerAsTheStorageAfterWrites) {
  struct Haltend : Listenspeicher {
    std::promise<void> gelistet;
    std::promise<void> los;
    std::shared_future<void> weiter = los.get_future().share();
    std::atomic<bool> gemeldet = false;  // the first listing of "f3" is held
    Fernspeicher_ptr zweitverbindung(std::stop_token) override {
      struct Verbindung : test::Testverbindung {
        explicit Verbindung(Haltend& h) : Testverbindung(h), h_(h) {}
        std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view p) override {
          auto l = Testverbindung::auflisten(p);
          if (p == "f3" && !h_.gemeldet.exchange(true)) {
            h_.gelistet.set_value();
            h_.weiter.wait();
          }
          return l;
        }
        Haltend& h_;
      };
      return std::make_shared<Verbindung>(*this);
    }
  };
  auto s = std::make_shared<Haltend>();
  std::vector<std::string> pfade;
  for (int o = 0; o < 6; ++o)
    for (int d = 0; d < 3; ++d) {
      pfade.push_back(fmt::format("f{}/{}", o, d));
      s->dateien[pfade.back()] = {"x", ticks_aus_unix(1600000000)};
    }
  auto p = std::make_shared<Auflistungspuffer>(s);
  p->vorausschau(pfade);
  test::TempOrdner t;
  for (const auto& pfad : pfade) {
    if (pfad == "f1/0") {
      // "f3" was listed while "f0" was asked; now it changes.
      const bool voraus = s->gelistet.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
      test::datei_schreiben(t / "neu", "neuer Inhalt");
      EXPECT_TRUE(p->hochladen("f3/1", t / "neu"));
      s->los.set_value();
      ASSERT_TRUE(voraus) << "f3 was not listed ahead";
    }
    auto m = p->metadaten(pfad);
    ASSERT_TRUE(m) << pfad;
    EXPECT_EQ(*m, direkt(*s, pfad)) << pfad;
  }
  EXPECT_EQ(p->zaehler().einzeln, 0U);
  EXPECT_EQ(p->zaehler().aus_auflistung, pfade.size());
}

// Each connection that takes listings ahead dies after its first one: the
// listings it failed are taken again on another connection, not taken for
// failed listings (whose folders would then be asked path by path).
TEST(Auflistungspuffer, AListingConnectionThatDiesHandsItsListingsBack) {
  auto s = std::make_shared<Listenspeicher>();
  s->zweitverbindungen = true;
  s->zweitstoerung = [gezaehlt = std::map<int, int>()](int nummer, const std::string&,
                                                      const std::string&) mutable -> std::optional<Meldung> {
    if (++gezaehlt[nummer] <= 1) return std::nullopt;
    return ziel_nicht_erreichbar("connection reset by peer");
  };
  std::vector<std::string> pfade;
  for (int o = 0; o < 8; ++o)
    for (int d = 0; d < 2; ++d) {
      pfade.push_back(fmt::format("f{}/{}", o, d));
      s->dateien[pfade.back()] = {"x", ticks_aus_unix(1600000000)};
    }
  auto p = std::make_shared<Auflistungspuffer>(s);
  p->vorausschau(pfade);
  for (const auto& pfad : pfade) {
    auto m = p->metadaten(pfad);
    ASSERT_TRUE(m) << pfad;
    EXPECT_EQ(*m, direkt(*s, pfad)) << pfad;
  }
  EXPECT_EQ(p->zaehler().einzeln, 0U);
  EXPECT_EQ(p->zaehler().aus_auflistung, pfade.size());
}

// Without second connections nothing is listed ahead: each folder is listed
// once, when it is asked, on the caller's connection.
TEST(Auflistungspuffer, WithoutSecondConnectionsEachFolderIsListedOnce) {
  auto s = std::make_shared<Listenspeicher>();
  std::vector<std::string> pfade;
  for (int o = 0; o < 6; ++o) {
    pfade.push_back(fmt::format("f{}/a", o));
    s->dateien[pfade.back()] = {"x", ticks_aus_unix(1600000000)};
  }
  for (const bool verweigert : {false, true}) {
    SCOPED_TRACE(verweigert ? "refused" : "none offered");
    s->aufrufe.clear();
    s->zweitverbindungen = verweigert;
    s->beim_verbinden = [](int, const std::stop_token&) { return false; };
    test::TempOrdner t;
    test::datei_schreiben(t / "neu", "neu");
    auto p = std::make_shared<Auflistungspuffer>(s);
    p->vorausschau(pfade);
    for (const auto& pfad : pfade) {
      EXPECT_TRUE(p->metadaten(pfad)) << pfad;
      // A write into the next folder drops what was on its way there.
      if (pfad == "f2/a") {
        EXPECT_TRUE(p->hochladen("f3/a", t / "neu"));
      }
    }
    p.reset();
    EXPECT_EQ(s->aufrufe["auflisten"], static_cast<int>(pfade.size()));
  }
}

TEST(Auflistungspuffer, OnlyInFrontOfStoragesThatAllowIt) {
  auto ohne = std::make_shared<test::Testspeicher>();
  EXPECT_EQ(auflistung_vorschalten(ohne), ohne);
  auto mit = std::make_shared<Listenspeicher>();
  mit->dateien["a"] = {"a", std::nullopt};
  auto p = auflistung_vorschalten(mit);
  ASSERT_NE(p, mit);
  EXPECT_TRUE(dynamic_cast<Auflistungspuffer*>(p.get()));
  EXPECT_EQ(auflistung_vorschalten(p), p);  // never twice
  EXPECT_TRUE(p->verbindung_pruefen());
  EXPECT_EQ(mit->aufrufe["verbindung_pruefen"], 1);
}

}  // namespace
}  // namespace korvane
