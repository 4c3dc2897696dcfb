// The command anmelden.
#include "anmelden.hpp"

#include "ausgabe.hpp"
#include "befehle.hpp"
#include "korvane/modell/profilspeicher.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "programm.hpp"

namespace korvane::cli {
namespace {

// Function-local static: it starts at 600 s on first use and is the one value both the sign-in
// wait and anmeldefrist_ersetzen use.
std::chrono::milliseconds& anmeldefrist() {
  static std::chrono::milliseconds frist = std::chrono::seconds(600);
  return frist;
}

}  // namespace

// The new value holds for every later sign-in in this process.
void anmeldefrist_ersetzen(std::chrono::milliseconds frist) { anmeldefrist() = frist; }

std::expected<void, Meldung> anmelden_abschliessen(bool json, const Sprache& sprache, const Profil& profil,
                                                   Anmeldung anmeldung, Schluesselbund& bund) {
  // The address line is written directly rather than gated, so it appears under --still too; under
  // --json only the event is printed.
  if (json) ereignis_ausgeben(true, "anmeldung", {{"adresse", anmeldung.adresse()}});
  else plattform::schreiben(plattform::Strom::ausgabe,
                            sprache.text("cli.anmelden_adresse") + "\n" + anmeldung.adresse() + "\n");
  // Ctrl-C or SIGTERM ends the wait ("fehler.anmeldung_abgebrochen").
  std::atomic<bool> abbruch{false};
  // The callback stays registered only while this object lives, which covers the whole wait; a
  // stop request then sets the flag the wait receives.
  const std::stop_callback beim_abbruch(plattform::abbruch_hier(), [&abbruch] { abbruch = true; });
  auto token = anmeldung_abwarten(std::move(anmeldung), anmeldefrist(), abbruch);
  if (!token) return std::unexpected(std::move(token.error()));
  // The token is stored under the profile's id; a store failure is returned like a failed wait.
  return zielgeheimnis_speichern(bund, profil.id, std::move(*token));
}

// Exit codes: 2 for an unknown profile, 0 when the target needs no sign-in, 4 when starting,
// waiting or storing fails.
std::uint8_t befehl_anmelden(const Kontext& k) {
  auto profil = profil_finden(k.daten, k.aufruf.argumente.at(0));
  if (!profil) {
    fehler_ausgeben(k.sprache, k.aufruf.json, profil.error());
    return 2;
  }
  const std::string& art = profil->ziel.art;
  // Only these three target kinds have a browser sign-in; any other kind gets a notice and exits
  // with 0.
  if (art != "onedrive" && art != "googledrive" && art != "dropbox") {
    k.ausgabe.gated(k.sprache.text_mit("cli.anmelden_nicht_noetig", werte_aus_json({{"profil", profil->name}})));
    return 0;
  }
  auto anmeldung = anmeldung_starten(art, k.einstellungen.cloud);
  Systemschluesselbund bund;
  // A failed start skips the wait and reaches the same error output and exit code 4.
  auto ergebnis = anmeldung ? anmelden_abschliessen(k.aufruf.json, k.sprache, *profil, std::move(*anmeldung), bund)
                            : std::unexpected(std::move(anmeldung.error()));
  if (!ergebnis) {
    fehler_ausgeben(k.sprache, k.aufruf.json, ergebnis.error());
    return 4;
  }
  k.ausgabe.gated(k.sprache.text_mit("cli.anmelden_ok", werte_aus_json({{"profil", profil->name}})));
  return 0;
}

}  // namespace korvane::cli
