#pragma once
// A remote run on real local folders against the storage in memory: the
// source "q", the data folder, a folder for temporary working folders, a
// saved profile with a webdav target whose base is "Sicherung".

#include "../sicherung/testlauf.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "testspeicher.hpp"

namespace korvane::test {

struct Fernlauf {
  TempOrdner t;
  fs::path q = t / "q";
  fs::path tmp = t / "tmp";
  Datenordner daten{t / "daten"};
  Einstellungen einstellungen;
  Profil profil;
  Beobachter b;
  std::shared_ptr<Testspeicher> s = std::make_shared<Testspeicher>();
  std::optional<std::string> geheimnis;
  // When set, the run's secret instead of `geheimnis` (shared, with its origin).
  std::optional<Zielgeheimnis> zielgeheimnis;
  std::vector<std::optional<std::string>> gesehen;  // the secret each build got
  // When set, a build fails with it; else a secret other than `richtig`
  // gives a storage whose connection check fails.
  std::optional<Meldung> baufehler;
  std::optional<std::string> richtig;
  int gebaut = 0;
  // How the run spreads its transfers (one at a time unless a test says so).
  Fernlaufgrenzen grenzen;

  Fernlauf() {
    fs::create_directories(q);
    fs::create_directories(tmp);
    einstellungen.temp_verzeichnis = tmp.string();
    profil.id = "p1";
    profil.name = "Fotos";
    profil.quellen = {q.string()};
    profil.ziel.art = "webdav";
    profil.ziel.pfad = " Sicherung ";
    profil.ziel.verbindung = {{"adresse", "https://dav.example"}};
    EXPECT_TRUE(profil_speichern(daten, profil));
  }

  Speicherfabrik fabrik() {
    return [this](const Profil&, const Zielgeheimnis& g,
                  const Cloudzugang&) -> std::expected<Fernspeicher_ptr, Meldung> {
      ++gebaut;
      gesehen.push_back(g.wert());
      if (baufehler) return std::unexpected(*baufehler);
      s->erreichbar = !richtig || g.wert() == richtig;
      // What a cloud client does with a new refresh token.
      s->bei_erneuerung = g.bei_erneuerung();
      return s;
    };
  }

  Laufoptionen optionen(const Laufsperre& sperre, std::optional<Ueberschreiben> ue = std::nullopt,
                        std::optional<std::string> passwort = std::nullopt) const {
    static const Sprache sprache = Sprache::laden("en", std::nullopt, std::nullopt);
    return Laufoptionen{std::move(passwort), zielgeheimnis ? *zielgeheimnis : Zielgeheimnis(geheimnis),
                        daten, einstellungen, sprache, sperre, ue};
  }

  // The backup run as the engine drives it, with this storage.
  Laufergebnis sichern(std::optional<Ueberschreiben> ue = std::nullopt,
                       std::optional<std::string> passwort = std::nullopt) {
    auto sperre = daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o = optionen(*sperre, ue, std::move(passwort));
    b.aufzeichnung_leeren();
    Laufrahmen rahmen(daten, profil, b, Vorgang::sicherung);
    Fernspeicher_ptr verbindung;  // kept for the log copy, as the program does
    const Laufausgang a = fern_sichern(profil, o, rahmen.kontext(), verbindung_merken(fabrik(), verbindung), grenzen);
    Laufergebnis e = rahmen.beenden(a);
    fern_protokollkopie(profil, o, e, fabrik(), verbindung.get());
    return e;
  }

  // The restore run as the engine drives it, with this storage.
  Laufergebnis wiederherstellen(std::optional<fs::path> nach, Ueberschreiben modus,
                                std::optional<std::string> passwort = std::nullopt) {
    auto sperre = daten.lauf_sperren();
    EXPECT_TRUE(sperre.has_value());
    const Laufoptionen o = optionen(*sperre, std::nullopt, std::move(passwort));
    b.aufzeichnung_leeren();
    Laufrahmen rahmen(daten, profil, b, Vorgang::wiederherstellung);
    rahmen.kontext().fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    auto fern = fern_wiederherstellen(profil, o, nach, modus, rahmen.kontext(), fabrik(), grenzen);
    Laufausgang a;
    if (auto* ausgang = std::get_if<Laufausgang>(&fern)) {
      a = *ausgang;
    } else {
      const auto quellen = quellen_pruefen(profil);
      EXPECT_TRUE(quellen.has_value());
      a = aus_archiv_wiederherstellen(profil, o, *quellen, std::get<Tempordner>(fern).pfad(), nach, modus,
                                      rahmen.kontext());
      fern = Laufausgang{};  // drops the temporary folder
    }
    Laufergebnis e = rahmen.beenden(a);
    fern_protokollkopie(profil, o, e, fabrik());
    return e;
  }

  // What the temporary-folder base holds now.
  std::vector<fs::path> temp_reste() const {
    std::vector<fs::path> reste;
    for (const auto& e : fs::directory_iterator(tmp)) reste.push_back(e.path());
    return reste;
  }
};

inline std::string details_von(const std::optional<Meldung>& m) {
  if (!m) return "";
  const auto it = m->werte.find("details");
  return it == m->werte.end() ? "" : it->second.get<std::string>();
}

}  // namespace korvane::test
