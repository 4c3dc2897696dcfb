// The commands profile, pruefen, sichern, protokoll, wiederherstellen and verbindung.
#include "befehle.hpp"

#include "beobachter.hpp"
#include "geheimnisse.hpp"
#include "korvane/fern/fabrik.hpp"
#include "korvane/json.hpp"
#include "korvane/modell/profilspeicher.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "korvane/protokoll/auflistung.hpp"
#include "korvane/protokoll/text.hpp"
#include "korvane/sicherung/sicherung.hpp"
#include "korvane/wiederherstellung/wiederherstellung.hpp"
#include "programm.hpp"

namespace korvane::cli {
namespace {

// Prints the message as an error and hands back the exit code, so each failure path is a single
// return.
std::uint8_t melden(const Kontext& k, const Meldung& m, std::uint8_t code) {
  fehler_ausgeben(k.sprache, k.aufruf.json, m);
  return code;
}

std::string text_mit(const Kontext& k, std::string_view schluessel, const nlohmann::json& argumente) {
  return k.sprache.text_mit(schluessel, werte_aus_json(argumente));
}

}  // namespace

std::uint8_t befehl_profile(const Kontext& k) {
  const Profilliste liste = profile_laden(k.daten);
  // Problems found while loading are printed first, each as an error, and do not change the exit
  // code.
  for (const auto& problem : liste.probleme) fehler_ausgeben(k.sprache, k.aufruf.json, problem);
  if (k.aufruf.json) {
    nlohmann::ordered_json feld = nlohmann::ordered_json::array();
    for (const auto& p : liste.profile) feld.push_back(profil_als_wert(p));
    // Under --json a single array line is printed, "[]" when there are no profiles.
    zeile_aus(json::kompakt(feld));
    return 0;
  }
  if (liste.profile.empty()) {
    k.ausgabe.gated(k.sprache.text("cli.profile_keine"));
    return 0;
  }
  for (const auto& p : liste.profile) {
    const std::string zeit =
        p.letzte_sicherung ? k.sprache.datum_zeit(*p.letzte_sicherung) : k.sprache.text("allgemein.nie");
    // Not gated, so the profile lines print under --still too.
    zeile_aus(text_mit(k, "cli.profil_zeile", {{"profil", p.name}, {"zeit", zeit}}));
  }
  return 0;
}

std::uint8_t befehl_pruefen(const Kontext& k) {
  auto profil = profil_finden(k.daten, k.aufruf.argumente.at(0));
  // Exit codes: 2 for an unknown profile, 4 when the check fails.
  if (!profil) return melden(k, profil.error(), 2);
  auto zaehler = profil_pruefen(*profil, k.einstellungen);
  if (!zaehler) return melden(k, zaehler.error(), 4);
  if (k.aufruf.json) {
    ereignis_ausgeben(true, "geprueft",
                      {{"profil_id", profil->id}, {"zaehler", zaehler_als_json(*zaehler)}});
  } else {
    const std::string zusammenfassung =
        text_mit(k, "auswahl.zusammenfassung",
                 {{"ordner", zaehler->ordner},
                  {"dateien", zaehler->dateien},
                  {"groesse", k.sprache.groesse(zaehler->bytes)}});
    k.ausgabe.gated(
        text_mit(k, "cli.pruefung_ok", {{"profil", profil->name}, {"zusammenfassung", zusammenfassung}}));
  }
  return 0;
}

std::uint8_t befehl_sichern(const Kontext& k) {
  std::vector<Profil> profile;
  // All names are resolved before any run starts. One unknown profile, or a profile that asks
  // about overwriting without --ueberschreiben given, ends with 2 before the lock is taken.
  for (const auto& name : k.aufruf.argumente) {
    auto profil = profil_finden(k.daten, name);
    if (!profil) return melden(k, profil.error(), 2);
    if (profil->ueberschreiben == Ueberschreiben::fragen && !k.aufruf.ueberschreiben)
      return melden(k, Meldung::neu("fehler.rueckfrage_nicht_moeglich").mit("profil", profil->name), 2);
    profile.push_back(std::move(*profil));
  }
  // Old logs are removed before the lock is tried, so this happens even when the lock then fails
  // with 4.
  alte_protokolle_loeschen(k.daten, k.einstellungen.protokoll_tage);
  auto sperre = k.daten.lauf_sperren();
  if (!sperre) return melden(k, sperre.error(), 4);
  const auto umgebungspasswort = umgebungspasswort_lesen();
  Systemschluesselbund bund;

  // The exit code is the highest of all runs: for example, a partial run (1) then a cancelled one
  // (3) gives 3.
  std::uint8_t hoechster = 0;
  for (auto& profil : profile) {
    // No run starts after a cancel.
    if (plattform::abbruch_hier().stop_requested()) break;
    k.ausgabe.gated(text_mit(k, "cli.start", {{"profil", profil.name}}));
    // The password comes from the environment only when the profile says it has one, and otherwise
    // from the keyring.
    Laufoptionen optionen{
        archivpasswort_holen(bund, archivpasswort_filtern(umgebungspasswort, profil.komprimieren.passwort_gesetzt),
                             profil),
        zielgeheimnis_holen(bund, profil),
        k.daten,
        k.einstellungen,
        k.sprache,
        *sperre,
        k.aufruf.ueberschreiben};
    Konsolenbeobachter beobachter(k.ausgabe, k.aufruf.ziel_anlegen);
    const Laufergebnis ergebnis = sicherung_ausfuehren(profil, optionen, beobachter);
    hoechster = std::max(hoechster, exitcode_von(ergebnis.ergebnis));
    ereignis_ausgeben(k.aufruf.json, "fertig", laufergebnis_als_json(ergebnis));
    if (!k.aufruf.json) laufergebnis_ausgeben(k.ausgabe, ergebnis, false);
  }
  // Every path after the lock is taken reaches this release, including a loop left early after a
  // cancel.
  sperre->freigeben();
  return hoechster;
}

std::uint8_t befehl_protokoll(const Kontext& k) {
  auto profil = profil_finden(k.daten, k.aufruf.argumente.at(0));
  if (!profil) return melden(k, profil.error(), 2);
  // Only the newest log is printed: found by its name, read once.
  const auto protokolle = protokollpfade(k.daten, profil->id);
  if (protokolle.empty()) {
    zeile_aus(text_mit(k, "cli.protokoll_keins", {{"profil", profil->name}}));
    return 0;
  }
  // An unreadable log prints like one without entries. The output goes out
  // in pieces as the log is read.
  Protokolltext renderer(k.sprache, k.aufruf.still);
  std::string stueck;
  // Writes the buffer once it reaches 65536 bytes (1 << 16), or at the end: an entry that brings
  // it to 70000 bytes sends all 70000 at once.
  const auto ausgeben = [&stueck](bool zum_schluss) {
    if (zum_schluss || stueck.size() >= (1U << 16)) {
      plattform::schreiben(plattform::Strom::ausgabe, stueck);
      stueck.clear();
    }
  };
  (void)protokoll_durchgehen(protokolle.front(), [&](Eintrag&& e) {
    if (k.aufruf.json) {
      stueck += eintrag_als_zeile(e);
      stueck += '\n';
    } else {
      // The renderer gets the --still setting and appends its text for the entry to the same
      // buffer.
      renderer.anhaengen(e, stueck);
    }
    ausgeben(false);
  });
  ausgeben(true);
  return 0;
}

std::uint8_t befehl_wiederherstellen(const Kontext& k) {
  auto profil = profil_finden(k.daten, k.aufruf.argumente.at(0));
  if (!profil) return melden(k, profil.error(), 2);
  auto sperre = k.daten.lauf_sperren();
  if (!sperre) return melden(k, sperre.error(), 4);
  Systemschluesselbund bund;
  const auto passwort = archivpasswort_holen(
      bund, archivpasswort_filtern(umgebungspasswort_lesen(), profil->komprimieren.passwort_gesetzt), *profil);
  Laufoptionen optionen{passwort,  zielgeheimnis_holen(bund, *profil), k.daten, k.einstellungen,
                        k.sprache, *sperre,                            std::nullopt};
  // Without --nach the restore target stays empty, and without --ueberschreiben existing files are
  // never overwritten.
  const Wiederherstellungsoptionen wiederherstellung{k.aufruf.nach,
                                                     k.aufruf.ueberschreiben.value_or(Ueberschreiben::nie)};
  k.ausgabe.gated(text_mit(k, "cli.start_wiederherstellung", {{"profil", profil->name}}));
  // Restores never answer yes to creating a target, whatever --ziel-anlegen says.
  Konsolenbeobachter beobachter(k.ausgabe, false);
  const Laufergebnis ergebnis =
      wiederherstellung_ausfuehren(*profil, optionen, beobachter, Vorgang::wiederherstellung, wiederherstellung);
  ereignis_ausgeben(k.aufruf.json, "fertig", laufergebnis_als_json(ergebnis));
  if (!k.aufruf.json) laufergebnis_ausgeben(k.ausgabe, ergebnis, true);
  sperre->freigeben();
  return exitcode_von(ergebnis.ergebnis);
}

std::uint8_t befehl_verbindung(const Kontext& k) {
  auto profil = profil_finden(k.daten, k.aufruf.argumente.at(0));
  if (!profil) return melden(k, profil.error(), 2);
  Systemschluesselbund bund;
  auto getestet = verbindung_testen(*profil, zielgeheimnis_holen(bund, *profil), k.einstellungen.cloud);
  if (!getestet) return melden(k, getestet.error(), 4);
  // An SFTP server that showed no key has no fingerprint to print.
  std::optional<std::string> fingerabdruck = std::move(*getestet);
  // An empty fingerprint counts as none, so --json prints null and text output skips the line.
  if (fingerabdruck && fingerabdruck->empty()) fingerabdruck.reset();
  if (k.aufruf.json) {
    ereignis_ausgeben(true, "verbunden",
                      {{"profil_id", profil->id},
                       {"fingerabdruck", fingerabdruck ? nlohmann::json(*fingerabdruck) : nlohmann::json(nullptr)}});
    return 0;
  }
  k.ausgabe.gated(text_mit(k, "cli.verbindung_ok", {{"profil", profil->name}}));
  if (fingerabdruck) k.ausgabe.gated(text_mit(k, "cli.fingerabdruck", {{"fingerabdruck", *fingerabdruck}}));
  return 0;
}

}  // namespace korvane::cli
