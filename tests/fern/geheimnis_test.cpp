// A target secret never shows: not in messages, booked entries, the run
// log, the log copy in the target, nor the profile file, whatever the
// backend puts into its error texts.

#include "fernlauf.hpp"

namespace korvane {
namespace {

using test::datei_lesen;
using test::datei_schreiben;
using test::Fernlauf;
namespace fs = std::filesystem;

TEST(FernGeheimnis, NeverShowsAfterRunsWithAWrongAndARightSecret) {
  const std::string falsch = "Falsch-Geh3im!";
  const std::string richtig = "R1chtig-Geh3im!";
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  datei_schreiben(l.q / "b.txt", "B");
  l.richtig = richtig;
  std::string gesehen;  // everything a person or a file could get to see
  const auto sammeln = [&](const Laufergebnis& e) {
    if (e.meldung) gesehen += meldung_als_json(*e.meldung).dump();
    for (const Eintrag& x : l.b.eintraege) gesehen += eintrag_als_zeile(x);
    for (const Fortschritt& f : l.b.fortschritte) gesehen += f.datei;
  };

  // A careless backend that repeats the secret in its error texts.
  l.geheimnis = falsch;
  l.s->verbindungsdetails = "401 for user:" + falsch;
  auto e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::fehlgeschlagen);
  EXPECT_EQ(test::details_von(e.meldung), "401 for user:***");
  sammeln(e);

  l.geheimnis = richtig;
  l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
    if (op == "hochladen" && pfad.ends_with("b.txt")) return datei_fehler("PUT ?token=" + richtig + " failed");
    return std::nullopt;
  };
  e = l.sichern();
  EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
  sammeln(e);
  e = l.wiederherstellen(l.t / "rueck", Ueberschreiben::immer);
  sammeln(e);

  l.baufehler = ziel_nicht_erreichbar("cannot build with " + richtig);
  e = l.sichern();
  sammeln(e);

  for (const auto& x : fs::recursive_directory_iterator(l.daten.pfad()))
    if (x.is_regular_file()) gesehen += datei_lesen(x.path());
  ASSERT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));
  gesehen += l.s->dateien.at("Sicherung/KOR_VANE.LOG").inhalt;
  EXPECT_NE(gesehen.find("PUT ?token=*** failed"), std::string::npos);
  EXPECT_EQ(gesehen.find(falsch), std::string::npos);
  EXPECT_EQ(gesehen.find(richtig), std::string::npos);
}

TEST(FernGeheimnis, TheBasicFormOfAWebdavPasswordNeverShows) {
  // "ich:Geh3im!" in Base64, as the Authorization header carries it.
  const std::string basic = "aWNoOkdlaDNpbSE=";
  Fernlauf l;
  datei_schreiben(l.q / "a.txt", "A");
  l.profil.ziel.verbindung["benutzer"] = " ich ";
  l.geheimnis = "Geh3im!";
  EXPECT_EQ(geheimnisformen(l.profil, l.geheimnis),
            (std::vector<std::string>{"Geh3im!", "aWNoOkdlaDNpbSE", basic}));
  // A server that echoes the request in its error text.
  l.s->stoerung = [&](const std::string& op, const std::string&) -> std::optional<Meldung> {
    if (op == "hochladen") return datei_fehler("PUT refused; Authorization: Basic " + basic + " (or aWNoOkdlaDNpbSE)");
    return std::nullopt;
  };
  const auto e = l.sichern();
  EXPECT_EQ(e.summen.fehler, 1U);
  const auto* d = l.b.buchung_von((l.q / "a.txt").string());
  ASSERT_TRUE(d && d->meldung);
  EXPECT_EQ(test::details_von(d->meldung), "PUT refused; Authorization: Basic *** (or ***)");

  // Only a WebDAV target with a user name has a Basic form.
  l.profil.ziel.verbindung.erase("benutzer");
  EXPECT_EQ(geheimnisformen(l.profil, l.geheimnis), std::vector<std::string>{"Geh3im!"});
  l.profil.ziel.art = "s3";
  l.profil.ziel.verbindung["benutzer"] = "ich";
  EXPECT_EQ(geheimnisformen(l.profil, l.geheimnis), std::vector<std::string>{"Geh3im!"});
  EXPECT_TRUE(geheimnisformen(l.profil, std::nullopt).empty());
}

}  // namespace
}  // namespace korvane
