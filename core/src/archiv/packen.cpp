// Packing the scan into the profile's ZIP archive.

#include <algorithm>
#include <unordered_set>

#include "archiv/zipschreiber.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/lesen_ab.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/plattform/zeit.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using archiv_intern::DosZeit;
using plattform::Datei;
using plattform::Fehlerart;

constexpr std::size_t PUFFERGROESSE = 65536;
// Files up to this size are read and compressed whole; larger ones stream
// through the 64 KiB buffer.
constexpr std::uint64_t GANZ_BIS = 1 << 20;
// Below this size an AES entry keeps no CRC (AE-2): the CRC of a few bytes
// would tell too much about them.
constexpr std::uint64_t AE2_UNTER = 20;

// The entry time of a file as MS-DOS date and time: its last-write time in
// local time, down to the even second; 1980-01-01 00:00:00 when the time is
// absent or its local year lies outside 1980..2107.
DosZeit dos_zeit(std::optional<plattform::Dateizeit> geaendert) {
  if (!geaendert) return {};
  const __int128 ticks =
      static_cast<__int128>(*geaendert) - static_cast<__int128>(plattform::TICKS_1601_BIS_1970);
  __int128 sekunden = ticks / plattform::TICKS_PRO_SEKUNDE;
  if (ticks % plattform::TICKS_PRO_SEKUNDE < 0) sekunden -= 1;
  const plattform::Lokalzeit l = plattform::lokalzeit(static_cast<std::int64_t>(sekunden));
  if (l.jahr < 1980 || l.jahr > 2107) return {};
  DosZeit z;
  z.datum = static_cast<std::uint16_t>(((l.jahr - 1980) << 9) | (l.monat << 5) | l.tag);
  z.zeit = static_cast<std::uint16_t>((l.stunde << 11) | (l.minute << 5) | (std::min(l.sekunde, 59) / 2));
  return z;
}

// Why a source file could not be read.
Meldung quellfehler(const plattform::OsFehler& f) {
  switch (f.art()) {
    case Fehlerart::nicht_gefunden: return Meldung::neu("datei.quelle_fehlt");
    case Fehlerart::kein_zugriff: return Meldung::neu("datei.kein_zugriff");
    case Fehlerart::gesperrt: return Meldung::neu("datei.gesperrt");
    default: return datei_fehler(f);
  }
}

plattform::OsFehler kodierfehler() {
  return plattform::OsFehler::eigener(Fehlerart::unbekannt, "the entry could not be compressed or encrypted");
}

class Packer {
 public:
  Packer(const Pfad& zielordner, std::optional<Ordnerkennung> kennung, plattform::Teildatei teil,
         Laufkontext& kontext, std::optional<std::string> passwort)
      : zielordner_(zielordner),
        kennung_(kennung),
        teil_(std::move(teil)),
        kontext_(kontext),
        passwort_(std::move(passwort)),
        schreiber_([this](std::string_view b) { return teil_.datei().schreiben(b); }) {}

  Laufausgang packen(const Erfassung& erfassung, const Pfad& archivpfad);

 private:
  Laufausgang scheitern(const plattform::OsFehler& f) {
    return Laufausgang{io_fehler_melden(f, zielordner_, kennung_).meldung, false};
  }

  // One file; the error when the archive is lost.
  std::expected<void, plattform::OsFehler> datei_packen(const ErfassteDatei& datei, const std::string& quelle);

  const Pfad& zielordner_;
  std::optional<Ordnerkennung> kennung_;
  plattform::Teildatei teil_;  // removed with the packer unless put in place
  Laufkontext& kontext_;
  const std::optional<std::string> passwort_;
  archiv_intern::ZipSchreiber schreiber_;
  std::unordered_set<std::string> namen_;
  std::string puffer_;
  std::string kodiert_;
  std::uint64_t vollstaendig_gepackt_ = 0;
};

std::expected<void, plattform::OsFehler> Packer::datei_packen(const ErfassteDatei& datei,
                                                              const std::string& quelle) {
  const auto [name, utf8] = eintragsname_roh(datei.ziel_relativ);
  // An empty name, or one given out before, never makes an entry.
  if (name.empty() || !namen_.insert(name).second) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          Meldung::neu("datei.archiv_pfad_unzulaessig"));
    return {};
  }
  // A link put in the file's place since the scan is not followed.
  auto quelldatei = Datei::oeffnen(datei.quelle, Datei::Modus::lesen_ohne_link);
  if (!quelldatei) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(quelldatei.error()));
    return {};
  }
  auto meta = quelldatei->metadaten();
  if (!meta) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(meta.error()));
    return {};
  }
  // The entry holds the bytes read up to the size the file had when it was
  // opened: bytes beyond it (the file grew) are left out.
  const std::uint64_t groesse = meta->groesse;
  const bool ganz = groesse <= GANZ_BIS;
  // The first block is read before the entry is started: an entry whose
  // header is written but whose data never comes cannot be taken back.
  const std::size_t erster_wunsch =
      static_cast<std::size_t>(ganz ? groesse : std::min<std::uint64_t>(groesse, PUFFERGROESSE));
  puffer_.resize(std::max<std::size_t>(erster_wunsch, PUFFERGROESSE));
  auto erster = plattform::lesen_ab(*quelldatei, 0, std::span<char>(puffer_.data(), erster_wunsch));
  if (!erster) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(erster.error()));
    return {};
  }

  std::optional<archiv_intern::Aesschluessel> schluessel;
  if (passwort_) {
    schluessel = archiv_intern::Aesschluessel::ableiten(*passwort_);
    if (!schluessel) return std::unexpected(kodierfehler());
  }
  archiv_intern::Eintragskopf kopf;
  kopf.name = name;
  kopf.utf8 = utf8;
  kopf.zeit = dos_zeit(datei.geaendert);
  kopf.unix_modus = 0100000 | (meta->rechte & 0777);
  kopf.zip64 = std::max(datei.groesse, groesse) > archiv_intern::GROESSE_OHNE_ZIP64;
  kopf.verschluesselt = passwort_.has_value();
  kopf.aes_version = groesse < AE2_UNTER ? 2 : 1;
  if (auto r = schreiber_.beginnen(kopf); !r) return r;

  archiv_intern::Kodierer kodierer(std::move(schluessel));
  archiv_intern::Eintragsende ende;
  std::optional<plattform::OsFehler> lesefehler;
  const auto kurz = [] {
    return plattform::OsFehler::eigener(Fehlerart::unbekannt, "the file became shorter while it was read");
  };
  kodiert_.clear();
  if (ganz) {
    if (*erster < groesse) lesefehler = kurz();
    if (!kodierer.ganz(std::string_view(puffer_.data(), *erster), kodiert_, ende))
      return std::unexpected(kodierfehler());
    if (auto r = schreiber_.daten(kodiert_); !r) return r;
  } else {
    std::uint64_t gelesen = *erster;
    std::size_t n = *erster;
    for (;;) {
      if (!kodierer.zufuehren(std::string_view(puffer_.data(), n), kodiert_)) return std::unexpected(kodierfehler());
      if (auto r = schreiber_.daten(kodiert_); !r) return r;
      kodiert_.clear();
      if (gelesen >= groesse) break;
      const auto wunsch = static_cast<std::size_t>(std::min<std::uint64_t>(groesse - gelesen, PUFFERGROESSE));
      auto weiter = plattform::lesen_ab(*quelldatei, gelesen, std::span<char>(puffer_.data(), wunsch));
      if (!weiter || *weiter == 0) {
        lesefehler = weiter ? kurz() : weiter.error();
        break;
      }
      n = *weiter;
      gelesen += n;
    }
    if (!kodierer.abschliessen(kodiert_, ende)) return std::unexpected(kodierfehler());
    if (auto r = schreiber_.daten(kodiert_); !r) return r;
  }
  if (auto r = schreiber_.beenden(ende); !r) return r;
  (void)quelldatei->schliessen();

  // A file that could not be read to its end has an entry of the bytes
  // read, with their true size and checksum; it is booked as failed.
  if (lesefehler) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          io_fehler_melden(*lesefehler, zielordner_, kennung_).meldung);
  } else {
    kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, groesse, std::nullopt);
    ++vollstaendig_gepackt_;
  }
  return {};
}

Laufausgang Packer::packen(const Erfassung& erfassung, const Pfad& archivpfad) {
  // Folder entries: stored, never encrypted, 1980-01-01 00:00:00, mode 040755.
  for (const std::string& ordner : erfassung.leere_ordner) {
    const auto [name, utf8] = eintragsname_roh(ordner);
    if (name.empty() || !namen_.insert(name + "/").second) continue;
    if (auto r = schreiber_.ordner(name + "/", utf8); !r) return scheitern(r.error());
  }

  const std::uint64_t dateien_gesamt = erfassung.zaehler.dateien;
  const std::uint64_t bytes_gesamt = erfassung.zaehler.bytes;
  std::uint64_t dateien_fertig = 0;
  std::uint64_t bytes_fertig = 0;
  for (const ErfassteDatei& datei : erfassung.dateien) {
    if (kontext_.beobachter().abbrechen_gewuenscht()) return Laufausgang{std::nullopt, true};
    const std::string quelle = text::pfad_text(datei.quelle);
    kontext_.fortschritt_senden(Phase::packen, quelle, dateien_fertig, bytes_fertig, dateien_gesamt,
                                bytes_gesamt, false);
    bytes_fertig += datei.groesse;
    dateien_fertig += 1;
    if (auto r = datei_packen(datei, quelle); !r) return scheitern(r.error());
  }

  // Files were there but none could be packed: an archive without them
  // must not replace the previous one.
  if (erfassung.dateien.empty() || vollstaendig_gepackt_ > 0) {
    if (auto r = schreiber_.abschliessen(); !r) return scheitern(r.error());
    // On the device before it replaces the previous archive.
    auto fertig = teil_.datei().synchronisieren();
    if (fertig) fertig = teil_.datei().schliessen();
    // The target's name may stand for another folder by now (the target
    // was unmounted, or removed and made anew): the archive goes nowhere.
    if (fertig && kennung_ && ordnerkennung(zielordner_) != kennung_)
      return Laufausgang{Meldung::neu("fehler.ziel_verloren").mit("pfad", text::pfad_text(zielordner_)), false};
    if (fertig) fertig = teil_.einsetzen(archivpfad);
    if (!fertig) return scheitern(fertig.error());
  }

  kontext_.fortschritt_senden(Phase::packen, "", dateien_fertig, bytes_fertig, dateien_gesamt, bytes_gesamt,
                              true);
  return Laufausgang{};
}

}  // namespace

std::string archiv_dateiname_von(const Profil& profil) {
  std::string_view name = profil.name;
  if (profil.komprimieren.archivname) {
    const std::string_view getrimmt = text::trimmen(*profil.komprimieren.archivname);
    if (!getrimmt.empty()) name = getrimmt;
  }
  return pfad::archiv_dateiname(name);
}

std::string eintragsname(const Pfad& relativ) { return text::verlustbehaftet(eintragsname_roh(relativ).first); }

std::pair<std::string, bool> eintragsname_roh(const Pfad& relativ) {
  std::string name;
  for (const Pfad& teil : relativ) {
    const std::string& roh = teil.native();
    if (roh.empty() || roh == "/" || roh == ".") continue;
    if (!name.empty()) name += '/';
    name += roh;
  }
  const bool utf8 = text::ist_utf8(name);
  return {std::move(name), utf8};
}

std::optional<std::vector<std::string>> eintrag_bestandteile(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  const auto buchstabe = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && buchstabe(name[0]) && name[1] == ':') return std::nullopt;
  if (name.ends_with('/')) name.remove_suffix(1);
  std::vector<std::string> teile;
  std::size_t anfang = 0;
  for (;;) {
    const std::size_t ende = std::min(name.find('/', anfang), name.size());
    const std::string_view teil = name.substr(anfang, ende - anfang);
    if (teil.empty() || teil == "." || teil == "..") return std::nullopt;
    teile.emplace_back(teil);
    if (ende == name.size()) break;
    anfang = ende + 1;
  }
  return teile;
}

Laufausgang archiv_packen(const Profil& profil, const Laufoptionen& optionen, const Erfassung& erfassung,
                          const Pfad& zielordner, Ueberschreiben& modus, Laufkontext& kontext,
                          std::optional<Ordnerkennung> wurzelkennung) {
  const Pfad archivpfad = zielordner / archiv_dateiname_von(profil);

  if (plattform::metadaten(archivpfad, false)) {
    switch (ueberschreiben_entscheiden(modus, archivpfad, true, kontext)) {
      case Entscheidung::ersetzen: break;
      case Entscheidung::abbrechen: return Laufausgang{std::nullopt, true};
      case Entscheidung::behalten:
        for (const ErfassteDatei& datei : erfassung.dateien)
          kontext.datei_buchen(Dateiergebnis::vorhanden, text::pfad_text(datei.quelle), std::nullopt,
                               std::nullopt);
        return Laufausgang{};
    }
  }

  // A profile with a password is never packed without one.
  const std::optional<std::string> passwort = archivpasswort(profil, optionen);
  if (profil.komprimieren.passwort_gesetzt && !passwort) return Laufausgang{passwort_fehlt(profil), false};

  // Created by this run alone: another run writing the same archive from
  // another data folder cannot take it over or have it renamed under it.
  auto teil = plattform::Teildatei::anlegen(teildatei_pfad(archivpfad), 0666);
  if (!teil) return Laufausgang{io_fehler_melden(teil.error(), zielordner, wurzelkennung).meldung, false};

  Packer packer(zielordner, wurzelkennung, std::move(*teil), kontext, passwort);
  return packer.packen(erfassung, archivpfad);
}

}  // namespace korvane
