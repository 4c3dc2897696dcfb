// A target secret never shows: not in messages, booked entries, the run
// log, the log copy in the target, nor the profile file, whatever the
// backend puts into its error texts.

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fernlauf.hpp"
#include "geheimnisse.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "korvane/text.hpp"

#include <fmt/format.h>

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
  EXPECT_EQ(geheimnisformen(l.profil, l.geheimnis), (std::vector<std::string>{"Geh3im!", "ich:Geh3im!"}));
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
  EXPECT_TRUE(geheimnisformen(l.profil, std::optional<std::string>()).empty());
}

// A server that echoes the secret in other encodings, and secrets of one
// and two characters: every echo is masked in the booked entry, the run log
// and the log copy in the target, and the rest of the message stays as it
// was (a short secret is no reason to garble words that hold its letters).
TEST(FernGeheimnis, EchoesInEveryEncodingAndShortSecrets) {
  const auto b64 = [](const std::string& s) {
    return text::base64_ohne_fuellung(std::span(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
  };
  const auto jedes_byte = [](const std::string& s) {
    std::string aus;
    for (const char c : s) aus += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    return aus;
  };
  // The echo: "HTTP 500 Internal Server Error:" and the forms, each after a
  // word that ends in its own "=".
  struct Fall {
    std::string geheimnis;
    std::vector<std::string> formen;
  };
  const std::string ae = "Pw:%41z\xC3\xB6";
  const std::vector<Fall> faelle = {
      {"a", {"a", "%61", "\\u0061", b64("a"), b64("ich:a")}},
      {"Pw", {"Pw", "%50%77", "&#80;&#x77;", b64("Pw"), b64("ich:Pw")}},
      {ae, {ae, "Pw%3a%2541z%c3%b6", jedes_byte(ae), "Pw:%41z\\u00f6", b64(ae), b64("ich:" + ae)}},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.geheimnis);
    std::string echo = "HTTP 500 Internal Server Error:", erwartet = echo;
    for (std::size_t i = 0; i < f.formen.size(); ++i) {
      echo += fmt::format(" Pwned{}={}", i, f.formen[i]);
      erwartet += fmt::format(" Pwned{}=***", i);
    }
    Fernlauf l;
    datei_schreiben(l.q / "a.txt", "A");
    l.profil.ziel.verbindung["benutzer"] = "ich";
    l.geheimnis = f.geheimnis;
    l.s->stoerung = [&](const std::string& op, const std::string&) -> std::optional<Meldung> {
      if (op == "hochladen") return datei_fehler(echo);
      return std::nullopt;
    };
    const auto e = l.sichern();
    EXPECT_EQ(e.summen.fehler, 1U);
    const auto* d = l.b.buchung_von((l.q / "a.txt").string());
    ASSERT_TRUE(d && d->meldung);
    EXPECT_EQ(test::details_von(d->meldung), erwartet);
    std::string gesehen;
    for (const auto& x : fs::recursive_directory_iterator(l.daten.pfad()))
      if (x.is_regular_file()) gesehen += datei_lesen(x.path());
    ASSERT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));
    const std::string logkopie = l.s->dateien.at("Sicherung/KOR_VANE.LOG").inhalt;
    EXPECT_NE(logkopie.find(erwartet), std::string::npos) << logkopie;
    gesehen += logkopie;
    for (const std::string& form : f.formen) {
      if (form.size() <= 2) continue;
      EXPECT_EQ(gesehen.find(form), std::string::npos) << form;
    }
  }
}

TEST(FernGeheimnis, ANewRefreshTokenServesTheWholeRunAndReplacesTheStoredOne) {
  {
    SCOPED_TRACE("from the credential store");
    Speicherschluesselbund bund;
    ASSERT_TRUE(bund.geheimnis_speichern("p1#ziel", "alt-T0ken/1"));
    Fernlauf l;
    datei_schreiben(l.q / "a.txt", "A");
    datei_schreiben(l.q / "b.txt", "B");
    l.zielgeheimnis = Zielgeheimnis::aus_schluesselbund("alt-T0ken/1", bund, "p1");
    // The service answers the run's first request with a new refresh token,
    // and later echoes both in an error text.
    l.s->neues_token = "neu-T0ken/2";
    // The run's connection then fails the log copy, which goes over a new one.
    bool log_versucht = false;
    l.s->stoerung = [&](const std::string& op, const std::string& pfad) -> std::optional<Meldung> {
      if (op == "hochladen" && pfad.ends_with("b.txt")) return datei_fehler("grant alt-T0ken/1 replaced by neu-T0ken/2");
      if (op == "schreiben" && !std::exchange(log_versucht, true)) return ziel_nicht_erreichbar("connection lost");
      return std::nullopt;
    };
    const auto e = l.sichern();
    EXPECT_EQ(e.ergebnis, Ergebnis::teilweise);
    // The run's backend, then the log copy's, which must not use the retired one.
    EXPECT_EQ(l.gesehen, (std::vector<std::optional<std::string>>{"alt-T0ken/1", "neu-T0ken/2"}));
    EXPECT_TRUE(l.s->dateien.contains("Sicherung/KOR_VANE.LOG"));
    EXPECT_EQ(bund.eintraege().at("p1#ziel"), "neu-T0ken/2");
    const auto* d = l.b.buchung_von((l.q / "b.txt").string());
    ASSERT_TRUE(d && d->meldung);
    EXPECT_EQ(test::details_von(d->meldung), "grant *** replaced by ***");
  }
  {
    SCOPED_TRACE("from the environment");
    Fernlauf l;
    datei_schreiben(l.q / "a.txt", "A");
    l.zielgeheimnis = Zielgeheimnis(std::optional<std::string>("alt-T0ken/1"));
    l.s->neues_token = "neu-T0ken/2";
    EXPECT_EQ(l.sichern().ergebnis, Ergebnis::erfolg);
    EXPECT_EQ(l.zielgeheimnis->wert(), "neu-T0ken/2");
    EXPECT_FALSE(l.zielgeheimnis->aus_schluesselbund());
  }
}

TEST(FernGeheimnis, WhereTheRunsSecretComesFrom) {
  Profil p;
  p.id = "p1";
  p.ziel.art = "onedrive";
  Speicherschluesselbund bund;
  ASSERT_TRUE(bund.geheimnis_speichern("p1#ziel", "aus-dem-speicher"));
  const auto alt = plattform::umgebungsvariable("KORVANE_ZIELGEHEIMNIS");

  // The environment comes first; a new value never reaches the store.
  ::setenv("KORVANE_ZIELGEHEIMNIS", "aus-der-umgebung", 1);
  Zielgeheimnis g = cli::zielgeheimnis_holen(bund, p);
  EXPECT_EQ(g.wert(), "aus-der-umgebung");
  EXPECT_FALSE(g.aus_schluesselbund());
  g.erneuern("neu-1");
  EXPECT_EQ(g.wert(), "neu-1");
  EXPECT_EQ(bund.eintraege().at("p1#ziel"), "aus-dem-speicher");

  // From the store: a new value replaces the stored one, and every copy sees it.
  ::unsetenv("KORVANE_ZIELGEHEIMNIS");
  g = cli::zielgeheimnis_holen(bund, p);
  EXPECT_EQ(g.wert(), "aus-dem-speicher");
  EXPECT_TRUE(g.aus_schluesselbund());
  const Zielgeheimnis kopie = g;
  kopie.bei_erneuerung()("neu-2");
  kopie.erneuern("");  // nothing
  EXPECT_EQ(g.wert(), "neu-2");
  EXPECT_EQ(g.alle_werte(), (std::vector<std::string>{"aus-dem-speicher", "neu-2"}));
  EXPECT_EQ(bund.eintraege().at("p1#ziel"), "neu-2");

  // A folder target has none.
  p.ziel.art = "ordner";
  EXPECT_EQ(cli::zielgeheimnis_holen(bund, p).wert(), std::nullopt);
  if (alt) ::setenv("KORVANE_ZIELGEHEIMNIS", alt->c_str(), 1);
}

// A credential store that holds each store call until the test lets it go.
class HaltenderSchluesselbund final : public Schluesselbund {
 public:
  std::expected<std::optional<std::string>, Meldung> geheimnis_lesen(std::string_view) override {
    return std::nullopt;
  }
  std::expected<void, Meldung> geheimnis_speichern(std::string_view, std::string_view geheimnis) override {
    std::unique_lock l(sperre_);
    ++wartend_;
    signal_.notify_all();
    signal_.wait(l, [&] { return frei_; });
    gespeichert_.emplace_back(geheimnis);
    return {};
  }
  std::expected<void, Meldung> geheimnis_loeschen(std::string_view) override { return {}; }

  bool warten_bis(int n) {
    std::unique_lock l(sperre_);
    return signal_.wait_for(l, std::chrono::seconds(20), [&] { return wartend_ >= n; });
  }
  void freigeben() {
    std::lock_guard l(sperre_);
    frei_ = true;
    signal_.notify_all();
  }
  std::vector<std::string> gespeichert() {
    std::lock_guard l(sperre_);
    return gespeichert_;
  }

 private:
  std::mutex sperre_;
  std::condition_variable signal_;
  int wartend_ = 0;
  bool frei_ = false;
  std::vector<std::string> gespeichert_;
};

// Storing a new refresh token may take seconds: meanwhile the other
// connections read the secret at once, and the store ends with the newest.
TEST(FernGeheimnis, AStoreThatTakesItsTimeHoldsUpNoReaderAndEndsWithTheNewest) {
  HaltenderSchluesselbund bund;
  const Zielgeheimnis g = Zielgeheimnis::aus_schluesselbund("alt", bund, "p1");
  std::thread erster([&] { g.erneuern("neu-1"); });
  ASSERT_TRUE(bund.warten_bis(1));
  auto lesen = std::async(std::launch::async, [&] { return std::pair(g.wert(), g.alle_werte()); });
  const bool sofort = lesen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // A newer value while the first is being stored.
  std::thread zweiter([&] { g.erneuern("neu-2"); });
  if (sofort) {
    const auto [wert, alle] = lesen.get();
    EXPECT_EQ(wert, "neu-1");
    EXPECT_EQ(alle, (std::vector<std::string>{"alt", "neu-1"}));
  }
  bund.freigeben();
  erster.join();
  zweiter.join();
  EXPECT_TRUE(sofort) << "reading the secret waited for the store";
  EXPECT_EQ(g.wert(), "neu-2");
  const auto gespeichert = bund.gespeichert();
  ASSERT_FALSE(gespeichert.empty());
  EXPECT_EQ(gespeichert.back(), "neu-2");
  EXPECT_EQ(std::count(gespeichert.begin(), gespeichert.end(), "neu-2"), 1);
}

}  // namespace
}  // namespace korvane
