// Transfers side by side: the same run, once one file after the other (each
// file's metadata asked on its own) and once with four connections whose
// transfers end out of order (the metadata of the next files asked ahead,
// in one window or several), must book the same outcomes in the same order,
// ask the same questions and end the same way: with a failing file, a
// cancel, questions, and a server lost in mid-run; for the backup and for
// the restore.

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "fernlauf.hpp"

namespace korvane {
namespace {

using test::datei_schreiben;
using test::Fernlauf;
using test::ticks_aus_unix;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1600000000;
constexpr int DATEIEN = 24;

std::string name(int i) { return fmt::format("f{:02}", i); }

// What an observer saw of a run, without the (timed) progress reports.
struct Verlauf {
  std::vector<std::pair<Dateiergebnis, std::string>> buchungen;
  std::vector<std::string> fragen;
  Ergebnis ergebnis = Ergebnis::erfolg;
  std::string meldung;
  Summen summen;
  // What a restore left in its destination: every file with its content.
  std::map<std::string, std::string> zurueck;
  int zweite = 0;
  int gleichzeitig = 0;  // most transfers seen at once

  bool operator==(const Verlauf& v) const {
    return buchungen == v.buchungen && fragen == v.fragen && ergebnis == v.ergebnis && meldung == v.meldung &&
           zurueck == v.zurueck &&
           summen.kopiert == v.summen.kopiert && summen.unveraendert == v.summen.unveraendert &&
           summen.vorhanden == v.summen.vorhanden && summen.fehler == v.summen.fehler &&
           summen.bytes == v.summen.bytes;
  }
};

void PrintTo(const Verlauf& v, std::ostream* os) {
  *os << "ergebnis " << static_cast<int>(v.ergebnis) << ", meldung " << v.meldung << ", buchungen:";
  for (const auto& [e, p] : v.buchungen) *os << " " << static_cast<int>(e) << ":" << fs::path(p).filename().string();
  *os << ", fragen:";
  for (const auto& f : v.fragen) *os << " " << f;
  *os << ", zurueck:";
  for (const auto& [p, inhalt] : v.zurueck) *os << " " << p << "=" << inhalt;
}

struct Fall {
  std::string name;
  // Sets up the sources, the storage and the observer of a fresh run.
  std::function<void(Fernlauf&)> vorbereiten;
  std::optional<Ueberschreiben> modus;
  bool wiederherstellen = false;
  // Whether the second connections can take transfers at all.
  bool nebenher = true;
};

Verlauf laufen(const Fall& f, std::size_t uebertragungen, std::size_t metadaten_voraus) {
  Fernlauf l;
  l.grenzen.uebertragungen = uebertragungen;
  l.grenzen.metadaten_voraus = metadaten_voraus;
  l.s->zweitverbindungen = uebertragungen > 1;
  f.vorbereiten(l);
  // Early files take longest, so later ones finish first; a case may wait
  // for more.
  std::atomic<int> jetzt = 0;
  std::atomic<int> hoechstens = 0;
  l.s->verzoegerung = [&, warten = l.s->verzoegerung](const std::string& pfad) {
    const int n = ++jetzt;
    for (int h = hoechstens; n > h && !hoechstens.compare_exchange_weak(h, n);) {
    }
    if (warten) warten(pfad);
    const auto stelle = pfad.rfind("/f");
    const int i = stelle == std::string::npos ? 0 : std::atoi(pfad.c_str() + stelle + 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 == 0 ? 40 : 2));
    --jetzt;
    return 0ms;
  };
  Laufergebnis e = f.wiederherstellen ? l.wiederherstellen(l.t / "rueck", f.modus.value_or(Ueberschreiben::nie))
                                      : l.sichern(f.modus);
  Verlauf v;
  for (auto [erg, pfad] : l.b.buchungen()) {
    // The restore books destinations: the same below both folders.
    v.buchungen.emplace_back(erg, fs::path(pfad).lexically_relative(l.t.pfad()).string());
  }
  for (const Rueckfrage& r : l.b.fragen) v.fragen.push_back(fs::path(r.pfad).filename().string());
  v.ergebnis = e.ergebnis;
  v.meldung = e.meldung ? meldung_als_json(*e.meldung).dump() : "";
  v.summen = e.summen;
  if (fs::exists(l.t / "rueck"))
    for (const auto& e : fs::recursive_directory_iterator(l.t / "rueck"))
      if (!e.is_directory()) v.zurueck[e.path().lexically_relative(l.t.pfad()).string()] = test::datei_lesen(e.path());
  v.zweite = l.s->zweite;
  v.gleichzeitig = hoechstens;
  return v;
}

// Every third file in a subfolder, unless `flach`.
void quellen_anlegen(Fernlauf& l, bool flach = false) {
  for (int i = 0; i < DATEIEN; ++i) {
    const fs::path p = i % 3 == 0 && !flach ? l.q / "sub" / name(i) : l.q / name(i);
    fs::create_directories(p.parent_path());
    datei_schreiben(p, std::string(static_cast<std::size_t>(i + 1), 'x'));
  }
}

std::string fernname(int i, bool flach = false) {
  return i % 3 == 0 && !flach ? "Sicherung/q/sub/" + name(i) : "Sicherung/q/" + name(i);
}

void sicherung_anlegen(Fernlauf& l, bool flach = false) {
  for (int i = 0; i < DATEIEN; ++i)
    l.s->dateien[fernname(i, flach)] = {std::string(static_cast<std::size_t>(i + 1), 'r'), ticks_aus_unix(T)};
}

// A wait for the transfer of file `i` until the transfers of every file
// before it (all in one folder) have reached the storage: then the server
// can be lost at that file in both runs alike.
std::function<std::chrono::milliseconds(const std::string&)> nach_den_vorigen(Fernlauf& l, int i,
                                                                              bool herunter) {
  return [&l, i, herunter](const std::string& pfad) {
    if (pfad != fernname(i, true)) return 0ms;
    for (int warten = 0; warten < 10000; ++warten) {
      {
        std::lock_guard g(l.s->sperre);
        const auto& fertig = herunter ? l.s->heruntergeladen : l.s->hochgeladen;
        int vorher = 0;
        for (int j = 0; j < i; ++j)
          if (std::find(fertig.begin(), fertig.end(), fernname(j, true)) != fertig.end()) ++vorher;
        if (vorher == i) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    return 0ms;
  };
}

// The server is lost at the transfer (`op`) of file `i`: that transfer
// fails, and so does every request after it, the connection check too.
void verloren_bei(Fernlauf& l, const std::string& op, int i) {
  l.s->stoerung = [&l, op, ende = "/" + name(i)](const std::string& o,
                                                 const std::string& pfad) -> std::optional<Meldung> {
    if (o == op && pfad.ends_with(ende)) {
      l.s->erreichbar = false;
      return datei_fehler("connection reset");
    }
    return std::nullopt;
  };
}

// Second connection `nummer` answers its first `antworten` operations, then
// nothing more, its check included: the server closed it.
void verbindung_stirbt(Fernlauf& l, int nummer, int antworten) {
  l.s->zweitstoerung = [nummer, antworten, n = 0](int welche, const std::string&,
                                                 const std::string&) mutable -> std::optional<Meldung> {
    if (welche != nummer || ++n <= antworten) return std::nullopt;
    return ziel_nicht_erreichbar("connection reset by peer");
  };
}

// A server busy with the run's own connection: every request on another
// one is refused, its check as well.
void beschaeftigt(Fernlauf& l) {
  l.s->zweitstoerung = [](int, const std::string&, const std::string&) -> std::optional<Meldung> {
    return ziel_nicht_erreichbar("HTTP 503 Service Unavailable");
  };
}

// Second connection 2 serves one `op`, throws at the next (a backend's
// fault), and answers nothing after it, its check included.
void wirft_dann_tot(Fernlauf& l, const std::string& op) {
  l.s->zweitstoerung = [op, n = 0](int welche, const std::string& o,
                                   const std::string&) mutable -> std::optional<Meldung> {
    if (welche != 2) return std::nullopt;
    if (o == op && ++n == 2) throw std::runtime_error("session torn down");
    if (n >= 2) return ziel_nicht_erreichbar("connection reset by peer");
    return std::nullopt;
  };
}

std::vector<Fall> faelle() {
  std::vector<Fall> f;
  f.push_back({"mixed outcomes and a failing upload",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 l.profil.inkrementell = true;
                 // Unchanged copies (the remote time is later), and a changed one.
                 for (int i : {1, 2, 7, 11}) l.s->dateien[fernname(i)] = {std::string(static_cast<std::size_t>(i + 1), 'r'), ticks_aus_unix(4102444800)};
                 l.s->dateien[fernname(5)] = {"anders", ticks_aus_unix(T)};
                 l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
                   if (op == "hochladen" && (pfad.ends_with("/f04") || pfad.ends_with("/f13")))
                     return datei_fehler("upload refused");
                   return std::nullopt;
                 };
               },
               Ueberschreiben::immer});
  f.push_back({"a cancel half way",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 l.b.vor_datei = [](std::size_t n) { return n == 9; };
               },
               Ueberschreiben::immer});
  f.push_back({"questions with every answer",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 for (int i : {3, 8, 12, 20}) l.s->dateien[fernname(i)] = {"alt", ticks_aus_unix(T)};
                 l.b.antworten = {Antwort::nein, Antwort::ja, Antwort::ja_alle};
               },
               Ueberschreiben::fragen});
  f.push_back({"a question answered with cancel",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 for (int i : {6, 15}) l.s->dateien[fernname(i)] = {"alt", ticks_aus_unix(T)};
                 l.b.antworten = {Antwort::ja, Antwort::abbrechen};
               },
               Ueberschreiben::fragen});
  f.push_back({"the server lost in mid-run",
               [](Fernlauf& l) {
                 quellen_anlegen(l, true);
                 l.s->verzoegerung = nach_den_vorigen(l, 10, false);
                 verloren_bei(l, "hochladen", 10);
               },
               Ueberschreiben::immer});
  f.push_back({"restore: a failing download, existing files kept",
               [](Fernlauf& l) {
                 sicherung_anlegen(l);
                 fs::create_directories(l.t / "rueck" / "q");
                 datei_schreiben(l.t / "rueck" / "q" / name(5), "mine");
                 l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
                   if (op == "herunterladen" && pfad.ends_with("/f07")) return datei_fehler("read refused");
                   return std::nullopt;
                 };
               },
               Ueberschreiben::nie, true});
  f.push_back({"restore: questions and a cancel",
               [](Fernlauf& l) {
                 sicherung_anlegen(l);
                 fs::create_directories(l.t / "rueck" / "q");
                 for (int i : {4, 10}) datei_schreiben(l.t / "rueck" / "q" / name(i), "mine");
                 l.b.antworten = {Antwort::nein, Antwort::ja};
                 l.b.vor_datei = [](std::size_t n) { return n == 17; };
               },
               Ueberschreiben::fragen, true});
  f.push_back({"restore: the server lost in mid-run",
               [](Fernlauf& l) {
                 sicherung_anlegen(l, true);
                 l.s->verzoegerung = nach_den_vorigen(l, 11, true);
                 verloren_bei(l, "herunterladen", 11);
               },
               Ueberschreiben::nie, true});
  f.push_back({"restore: the server lost in mid-run, later copies replaced only in their turn",
               [](Fernlauf& l) {
                 sicherung_anlegen(l, true);
                 fs::create_directories(l.t / "rueck" / "q");
                 for (int i = 0; i < DATEIEN; ++i) datei_schreiben(l.t / "rueck" / "q" / name(i), "mine");
                 // Side by side, the downloads of several later files are
                 // done before the step of f11 ends the run.
                 l.s->verzoegerung = [&l, vorige = nach_den_vorigen(l, 11, true)](const std::string& pfad) {
                   vorige(pfad);
                   if (pfad != fernname(11, true) || !l.s->zweitverbindungen) return 0ms;
                   for (int warten = 0; warten < 5000; ++warten) {
                     {
                       std::lock_guard g(l.s->sperre);
                       if (l.s->heruntergeladen.size() >= 16) break;
                     }
                     std::this_thread::sleep_for(1ms);
                   }
                   return 0ms;
                 };
                 verloren_bei(l, "herunterladen", 11);
               },
               Ueberschreiben::immer, true});
  f.push_back({"a worker whose connection dies",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 verbindung_stirbt(l, 2, 1);
               },
               Ueberschreiben::immer});
  f.push_back({"every connection dies after one transfer",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 l.s->zweitstoerung = [gezaehlt = std::map<int, int>()](
                                          int welche, const std::string&,
                                          const std::string&) mutable -> std::optional<Meldung> {
                   if (++gezaehlt[welche] <= 1) return std::nullopt;
                   return ziel_nicht_erreichbar("connection reset by peer");
                 };
               },
               Ueberschreiben::immer});
  f.push_back({"a busy server with a failing upload",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 beschaeftigt(l);
                 l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
                   if (op == "hochladen" && pfad.ends_with("/f08")) return datei_fehler("upload refused");
                   return std::nullopt;
                 };
               },
               Ueberschreiben::immer, false, false});
  f.push_back({"second connections refused",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 l.s->beim_verbinden = [](int, const std::stop_token&) { return false; };
               },
               Ueberschreiben::immer, false, false});
  f.push_back({"making a connection throws",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 l.s->beim_verbinden = [](int nummer, const std::stop_token&) -> bool {
                   if (nummer == 2) throw std::runtime_error("no memory for a session");
                   return true;
                 };
               },
               Ueberschreiben::immer});
  f.push_back({"restore: a worker whose connection dies, a failing download",
               [](Fernlauf& l) {
                 sicherung_anlegen(l);
                 verbindung_stirbt(l, 1, 2);
                 l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
                   if (op == "herunterladen" && pfad.ends_with("/f07")) return datei_fehler("read refused");
                   return std::nullopt;
                 };
               },
               Ueberschreiben::nie, true});
  f.push_back({"restore: a busy server",
               [](Fernlauf& l) {
                 sicherung_anlegen(l);
                 beschaeftigt(l);
               },
               Ueberschreiben::nie, true, false});
  f.push_back({"a worker whose upload throws, then its connection is gone",
               [](Fernlauf& l) {
                 quellen_anlegen(l);
                 wirft_dann_tot(l, "hochladen");
               },
               Ueberschreiben::immer});
  f.push_back({"restore: a worker whose download throws, then its connection is gone",
               [](Fernlauf& l) {
                 sicherung_anlegen(l);
                 wirft_dann_tot(l, "herunterladen");
               },
               Ueberschreiben::nie, true});
  return f;
}

class Nebeneinander : public ::testing::TestWithParam<Fall> {};

TEST_P(Nebeneinander, BooksAsOneFileAfterTheOther) {
  const Verlauf einzeln = laufen(GetParam(), 1, 1);
  const Verlauf nebeneinander = laufen(GetParam(), 4, Fernlaufgrenzen{}.metadaten_voraus);
  EXPECT_EQ(einzeln.zweite, 0);
  EXPECT_EQ(einzeln.gleichzeitig, 1);
  EXPECT_FALSE(einzeln.buchungen.empty());
  EXPECT_EQ(nebeneinander, einzeln);
  EXPECT_EQ(laufen(GetParam(), 4, 5), einzeln);
  // The transfers did go side by side, on connections of their own.
  EXPECT_GT(nebeneinander.zweite, 0);
  if (GetParam().nebenher) {
    EXPECT_GT(nebeneinander.gleichzeitig, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Faelle, Nebeneinander, ::testing::ValuesIn(faelle()),
                         [](const ::testing::TestParamInfo<Fall>& i) {
                           std::string n;
                           for (char c : i.param.name)
                             if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                           return n;
                         });

// Second connections whose server takes the socket and never answers (here
// for two minutes, unless the connect is abandoned): the run neither waits
// for them at its start nor at its end, and abandons them when it is done.
TEST(Nebeneinander, HangingConnectsHoldNeitherStartNorEnd) {
  for (const bool alle : {true, false}) {
    SCOPED_TRACE(alle ? "every connect hangs" : "the first connect hangs");
    Fernlauf l;
    l.grenzen.uebertragungen = 4;
    l.s->zweitverbindungen = true;
    quellen_anlegen(l);
    std::atomic<int> haengend = 0;
    std::atomic<int> aufgegeben = 0;
    l.s->beim_verbinden = [&](int nummer, const std::stop_token& abbruch) {
      if (!alle && nummer != 1) return true;
      ++haengend;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock sperre(m);
      cv.wait_for(sperre, abbruch, 120s, [] { return false; });
      if (abbruch.stop_requested()) ++aufgegeben;
      return false;
    };
    const auto beginn = std::chrono::steady_clock::now();
    const auto e = l.sichern(Ueberschreiben::immer);
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(e.summen.kopiert, static_cast<std::uint64_t>(DATEIEN));
    EXPECT_GT(haengend, 0);
    EXPECT_EQ(aufgegeben.load(), haengend.load());
    EXPECT_LT(dauer, 60s);
  }
}

// A backend that throws on every connection: the run ends with a fatal
// message and its end entry in the log, on one connection or four; the
// process goes on.
TEST(Nebeneinander, AnExceptionEndsTheRunWithItsEndEntry) {
  for (const bool wiederherstellen : {false, true})
    for (const std::size_t uebertragungen : {1, 4}) {
      SCOPED_TRACE(fmt::format("{} on {}", wiederherstellen ? "restore" : "backup", uebertragungen));
      Fernlauf l;
      l.grenzen.uebertragungen = uebertragungen;
      l.s->zweitverbindungen = uebertragungen > 1;
      if (wiederherstellen)
        sicherung_anlegen(l);
      else
        quellen_anlegen(l);
      l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
        if ((op == "hochladen" || op == "herunterladen") && pfad.ends_with("/f05"))
          throw std::runtime_error("backend bug");
        return std::nullopt;
      };
      Laufergebnis e;
      ASSERT_NO_THROW(e = wiederherstellen ? l.wiederherstellen(l.t / "rueck", Ueberschreiben::nie)
                                           : l.sichern(Ueberschreiben::immer));
      EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
      ASSERT_TRUE(e.meldung);
      EXPECT_EQ(e.meldung->schluessel, "fehler.unbekannt");
      EXPECT_EQ(test::details_von(e.meldung), "backend bug");
      ASSERT_FALSE(l.b.eintraege.empty());
      const auto* ende = l.b.eintraege.back().als<Eintrag::Ende>();
      ASSERT_TRUE(ende);
      EXPECT_EQ(ende->ergebnis, Ergebnis::fehlgeschlagen);
    }
}

// The run's own connection fails at the lookup of f11, and its check fails
// with it (second connections still serve): no later file is uploaded, as
// one file after the other would upload none. Every file in the target is
// booked.
TEST(Nebeneinander, ALookupThatLosesTheServerStartsNoLaterUpload) {
  for (const std::size_t voraus : {std::size_t{1}, Fernlaufgrenzen{}.metadaten_voraus})
    for (const std::size_t uebertragungen : {1, 4}) {
      SCOPED_TRACE(fmt::format("{} connections, {} lookups at once", uebertragungen, voraus));
      Fernlauf l;
      l.grenzen.uebertragungen = uebertragungen;
      l.grenzen.metadaten_voraus = voraus;
      l.s->zweitverbindungen = uebertragungen > 1;
      quellen_anlegen(l, true);
      l.s->hauptstoerung = [verloren = false](const std::string& op,
                                              const std::string& pfad) mutable -> std::optional<Meldung> {
        if (op == "metadaten" && pfad.ends_with("/f11")) {
          verloren = true;
          return datei_fehler("connection reset");
        }
        if (op == "verbindung_pruefen" && verloren) return ziel_nicht_erreichbar("connection reset");
        return std::nullopt;
      };
      // Later uploads would have time to run before f10 is booked.
      l.s->verzoegerung = [](const std::string& pfad) { return pfad.ends_with("/f10") ? 200ms : 0ms; };
      const auto e = l.sichern(Ueberschreiben::immer);
      EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
      ASSERT_TRUE(e.meldung);
      EXPECT_EQ(e.meldung->schluessel, "fehler.ziel_nicht_erreichbar");
      std::vector<std::string> erwartet;
      for (int i = 0; i < 11; ++i) erwartet.push_back(fernname(i, true));
      std::vector<std::string> hochgeladen = l.s->hochgeladen;
      std::sort(hochgeladen.begin(), hochgeladen.end());
      EXPECT_EQ(hochgeladen, erwartet);
      EXPECT_EQ(l.b.gebucht(Dateiergebnis::kopiert).size(), erwartet.size());
    }
}

// A first file that takes long does not hold the others: their transfers
// start while it runs, for the backup and the restore.
TEST(Nebeneinander, ASlowFirstFileDoesNotGoAlone) {
  for (const bool wiederherstellen : {false, true}) {
    SCOPED_TRACE(wiederherstellen ? "restore" : "backup");
    Fernlauf l;
    l.grenzen.uebertragungen = 4;
    l.s->zweitverbindungen = true;
    if (wiederherstellen)
      sicherung_anlegen(l, true);
    else
      quellen_anlegen(l, true);
    std::atomic<int> andere = 0;
    std::atomic<bool> allein = true;
    l.s->verzoegerung = [&](const std::string& pfad) {
      if (!pfad.ends_with("/f00")) {
        ++andere;
        return 0ms;
      }
      for (int warten = 0; warten < 3000 && andere == 0; ++warten) std::this_thread::sleep_for(1ms);
      allein = andere == 0;
      return 0ms;
    };
    const auto e = wiederherstellen ? l.wiederherstellen(l.t / "rueck", Ueberschreiben::nie)
                                    : l.sichern(Ueberschreiben::immer);
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(e.summen.kopiert, static_cast<std::uint64_t>(DATEIEN));
    EXPECT_FALSE(allein);
  }
}

// Downloads done before their turn wait in part files: what they hold
// together stays within the bound, and a file larger than the bound waits
// alone. Here the first file is slow; the downloads the others finish
// meanwhile are counted.
TEST(Nebeneinander, DownloadsWaitingForTheirTurnAreBoundedInBytes) {
  struct Fall {
    std::size_t erste;        // the first file's size (the others: 30 bytes)
    std::size_t hoechstens;   // downloads done while it runs
  };
  for (const Fall f : {Fall{30, 2}, Fall{200, 0}}) {
    SCOPED_TRACE(f.erste);
    Fernlauf l;
    l.grenzen.uebertragungen = 4;
    l.grenzen.wartende_bytes = 100;
    l.s->zweitverbindungen = true;
    for (int i = 0; i < 12; ++i)
      l.s->dateien[fernname(i, true)] = {std::string(i == 0 ? f.erste : 30, 'r'), ticks_aus_unix(T)};
    std::size_t nebenher = 0;
    l.s->verzoegerung = [&](const std::string& pfad) {
      if (!pfad.ends_with("/f00")) return 0ms;
      for (int warten = 0; warten < 500; ++warten) {
        {
          std::lock_guard g(l.s->sperre);
          nebenher = l.s->heruntergeladen.size();
          if (nebenher >= 11) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      return 0ms;
    };
    const auto e = l.wiederherstellen(l.t / "rueck", Ueberschreiben::nie);
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(e.summen.kopiert, 12u);
    EXPECT_LE(nebenher, f.hoechstens);
  }
}

TEST(Nebeneinander, ABackendWithoutSecondConnectionsRunsOneAfterTheOther) {
  Fall f{"plain", [](Fernlauf& l) { quellen_anlegen(l); }, Ueberschreiben::immer};
  Fernlauf l;
  l.grenzen.uebertragungen = 4;
  f.vorbereiten(l);
  const auto e = l.sichern(Ueberschreiben::immer);
  EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
  EXPECT_EQ(e.summen.kopiert, static_cast<std::uint64_t>(DATEIEN));
  EXPECT_EQ(l.s->zweite, 0);
  EXPECT_EQ(l.gebaut, 1);  // one backend for the run and its log copy, nothing more
}

}  // namespace
}  // namespace korvane
