// The mirror backup on a storage whose listings answer for its metadata:
// the same run on the same storage, once asking each file's metadata on its
// own and once from one listing per folder (the rest asked ahead at once), books the same files in the same order
// with the same messages, asks the same questions and leaves the same
// remote files; only the requests differ.

#include <fmt/format.h>

#include "fernlauf.hpp"

namespace korvane {
namespace {

using test::datei_schreiben;
using test::Fernlauf;
using test::ticks_aus_unix;
using test::zeit_setzen;
namespace fs = std::filesystem;

constexpr std::int64_t T = 1600000000;

struct Listenspeicher : test::Testspeicher {
  bool auflistung_wie_metadaten() const override { return true; }
};

// Everything of a run that the user or the target sees.
struct Spur {
  Ergebnis ergebnis;
  std::string meldung;
  Summen summen;
  std::vector<std::string> buchungen;
  std::vector<std::string> fragen;
  std::map<std::string, std::string> ziel;
  std::vector<std::string> hochgeladen;

  bool operator==(const Spur&) const = default;
};

void PrintTo(const Spur& s, std::ostream* os) {
  *os << "ergebnis " << static_cast<int>(s.ergebnis) << ", meldung " << s.meldung << "\n";
  for (const auto& b : s.buchungen) *os << "  " << b << "\n";
  for (const auto& f : s.fragen) *os << "  ? " << f << "\n";
  for (const auto& [p, i] : s.ziel) *os << "  " << p << " = " << i << "\n";
}

struct Fall {
  const char* was;
  // Prepares the run (source files, remote files, faults, answers); called
  // once per storage with the run's storage.
  std::function<void(Fernlauf&)> vorbereiten;
  std::optional<Ueberschreiben> modus;
  bool zweimal = false;  // the second run counts (an unchanged rerun)
  bool aus_auflistung = true;  // the listings answer for some files
};

Spur laufen(const Fall& f, std::shared_ptr<test::Testspeicher> speicher, std::map<std::string, int>& aufrufe,
           std::size_t metadaten_voraus) {
  Fernlauf l;
  l.s = std::move(speicher);
  l.grenzen.metadaten_voraus = metadaten_voraus;
  f.vorbereiten(l);
  auto e = l.sichern(f.modus);
  if (f.zweimal) {
    l.s->aufrufe.clear();
    l.s->hochgeladen.clear();
    e = l.sichern(f.modus);
  }
  Spur s{e.ergebnis, e.meldung ? meldung_als_json(*e.meldung).dump() : "", e.summen, {}, {}, {}, l.s->hochgeladen};
  const std::string q = l.q.string();
  const auto kurz = [&](std::string p) { return p.starts_with(q) ? "q" + p.substr(q.size()) : p; };
  for (const auto& eintrag : l.b.eintraege)
    if (const auto* d = eintrag.als<Eintrag::Datei>())
      s.buchungen.push_back(std::to_string(static_cast<int>(d->ergebnis)) + " " + kurz(d->quelle) + " " +
                            (d->meldung ? meldung_als_json(*d->meldung).dump() : ""));
  for (const auto& r : l.b.fragen) s.fragen.push_back(r.pfad);
  for (const auto& [p, d] : l.s->dateien)
    if (!p.ends_with("KOR_VANE.LOG")) s.ziel[p] = d.inhalt;
  aufrufe = l.s->aufrufe;
  return s;
}

TEST(FernSichernAusAuflistung, BooksExactlyAsWithSingleRequests) {
  const std::vector<Fall> faelle = {
      {"unchanged rerun in nested folders",
       [](Fernlauf& l) {
         for (const char* n : {"a", "b b", "Grüße 100%", "sub/c", "sub/tiefer/d", "z"}) {
           datei_schreiben(l.q / n, n);
           zeit_setzen(l.q / n, T);
         }
         l.profil.inkrementell = true;
         l.profil.pruefen = true;
       },
       std::nullopt, true},
      {"questions, a failing file and a cancel",
       [](Fernlauf& l) {
         for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
           datei_schreiben(l.q / n, std::string("neu ") + n);
           zeit_setzen(l.q / n, T + 10);
         }
         for (const char* n : {"a", "b", "d", "e", "f"}) l.s->dateien[std::string("Sicherung/q/") + n] = {"alt", ticks_aus_unix(T)};
         l.s->dateien["Sicherung/q/c"] = {"neu c", ticks_aus_unix(T + 20)};  // unchanged
         l.profil.inkrementell = true;
         l.profil.pruefen = true;
         l.b.antworten = {Antwort::ja, Antwort::nein, Antwort::ja};
         l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op == "hochladen" && pfad.ends_with("/d")) return datei_fehler("HTTP 507 Insufficient Storage");
           return std::nullopt;
         };
         l.b.vor_datei = [](std::size_t n) { return n == 5; };
       },
       Ueberschreiben::fragen},
      {"a question answered with cancel",
       [](Fernlauf& l) {
         datei_schreiben(l.q / "a", "A");
         datei_schreiben(l.q / "b", "B");
         l.s->dateien["Sicherung/q/b"] = {"alt", ticks_aus_unix(T)};
         l.b.antworten = {Antwort::abbrechen};
       },
       Ueberschreiben::fragen},
      {"the server lost in mid-run",
       [](Fernlauf& l) {
         for (const char* n : {"a", "b", "c", "d"}) datei_schreiben(l.q / n, n);
         auto* s = l.s.get();
         l.s->stoerung = [s](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op == "hochladen" && pfad.ends_with("/b")) {
             s->erreichbar = false;
             return datei_fehler("connection reset");
           }
           return std::nullopt;
         };
       },
       std::nullopt},
      {"a size the storage does not hold",
       [](Fernlauf& l) {
         datei_schreiben(l.q / "a", "nicht leer");
         l.profil.pruefen = true;
         l.s->groesse_null = true;
       },
       std::nullopt},
      {"a listing that fails, and a file whose metadata fail",
       [](Fernlauf& l) {
         for (const char* n : {"a", "b", "c"}) datei_schreiben(l.q / n, n);
         l.s->stoerung = [](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op == "auflisten" && pfad == "Sicherung/q") return datei_fehler("HTTP 500");
           if (op == "metadaten" && pfad.ends_with("/b")) return datei_fehler("HTTP 403 Forbidden");
           return std::nullopt;
         };
       },
       std::nullopt, false, false},
      {"metadata that fail, then the server lost while they are asked",
       [](Fernlauf& l) {
         for (const char* n : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
           datei_schreiben(l.q / n, n);
           zeit_setzen(l.q / n, T);
           l.s->dateien[std::string("Sicherung/q/") + n] = {n, ticks_aus_unix(T + 10)};
         }
         l.profil.inkrementell = true;
         auto* s = l.s.get();
         l.s->stoerung = [s](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
           if (op == "auflisten" && pfad == "Sicherung/q") return datei_fehler("HTTP 500");
           if (op == "metadaten" && pfad.ends_with("/c")) return datei_fehler("HTTP 403 Forbidden");
           if (op == "metadaten" && pfad.ends_with("/f")) {
             s->erreichbar = false;
             return datei_fehler("connection reset");
           }
           return std::nullopt;
         };
       },
       std::nullopt, false, false},
      {"mirror deletion after the uploads",
       [](Fernlauf& l) {
         datei_schreiben(l.q / "bleibt", "B");
         l.s->dateien["Sicherung/q/weg"] = {"W", ticks_aus_unix(T)};
         l.s->dateien["Sicherung/q/alt/x"] = {"X", ticks_aus_unix(T)};
         l.profil.loeschen_im_ziel = true;
         l.profil.pruefen = true;
       },
       std::nullopt},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.was);
    std::map<std::string, int> einzeln, gelistet;
    // Each file's metadata on its own, and those of the next files at once.
    const Spur erwartet = laufen(f, std::make_shared<test::Testspeicher>(), einzeln, 1);
    const Spur spur = laufen(f, std::make_shared<Listenspeicher>(), gelistet, Fernlaufgrenzen{}.metadaten_voraus);
    EXPECT_EQ(spur, erwartet);
    if (f.aus_auflistung)
      EXPECT_LT(gelistet["metadaten"], einzeln["metadaten"]) << "the listings did not answer";
    else
      EXPECT_EQ(gelistet["metadaten"], einzeln["metadaten"]);
  }
}

// A file another writer puts into the target while a question waits for
// its answer is not taken for new by a listing taken before: it is asked
// about too, and kept when the answer says so.
TEST(FernSichernAusAuflistung, AQuestionDropsTheListingsHeldBeforeIt) {
  for (const std::size_t voraus : {std::size_t{1}, Fernlaufgrenzen{}.metadaten_voraus}) {
    SCOPED_TRACE(voraus);
    Fernlauf l;
    l.s = std::make_shared<Listenspeicher>();
    l.grenzen.metadaten_voraus = voraus;
    for (const char* n : {"a", "b", "c", "d"}) datei_schreiben(l.q / n, std::string("neu ") + n);
    l.s->dateien["Sicherung/q/a"] = {"alt", ticks_aus_unix(T)};
    l.b.bei_rueckfrage = [&] {
      if (l.b.fragen.size() == 1) l.s->dateien["Sicherung/q/c"] = {"fremd", ticks_aus_unix(T)};
    };
    l.b.antworten = {Antwort::ja, Antwort::nein};
    const auto e = l.sichern(Ueberschreiben::fragen);
    EXPECT_EQ(e.ergebnis, Ergebnis::erfolg);
    ASSERT_EQ(l.b.fragen.size(), 2u);
    EXPECT_EQ(l.b.fragen[1].pfad, "Sicherung/q/c");
    EXPECT_EQ(l.s->dateien["Sicherung/q/c"].inhalt, "fremd");
    EXPECT_EQ(l.s->dateien["Sicherung/q/a"].inhalt, "neu a");
  }
}

TEST(FernSichernAusAuflistung, AnUnchangedRerunAsksOneListingPerFolder) {
  Fernlauf l;
  l.s = std::make_shared<Listenspeicher>();
  l.geheimnis = "pw";  // the storage then lies behind the secret filter, which passes its answers on
  for (int o = 0; o < 3; ++o)
    for (int d = 0; d < 20; ++d) datei_schreiben(l.q / (fmt::format("o{}", o)) / std::to_string(d), "x");
  l.profil.inkrementell = true;
  l.profil.pruefen = true;
  auto e = l.sichern();
  EXPECT_EQ(e.summen.kopiert, 60U);
  // First run: the check after each upload asks the storage itself.
  EXPECT_EQ(l.s->aufrufe["metadaten"], 60);
  EXPECT_EQ(l.s->aufrufe["auflisten"], 3);
  l.s->aufrufe.clear();
  e = l.sichern();
  EXPECT_EQ(e.summen.unveraendert, 60U);
  EXPECT_EQ(l.s->aufrufe["metadaten"], 0);
  EXPECT_EQ(l.s->aufrufe["auflisten"], 3);
}

}  // namespace
}  // namespace korvane
