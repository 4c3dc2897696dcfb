// Packing the scan into the profile's ZIP archive.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "archiv/intern.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/lesen_ab.hpp"
#include "korvane/plattform/zeit.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Datei;
using plattform::Fehlerart;

constexpr std::size_t PUFFERGROESSE = 65536;
// Larger writes to the part file than the library's 10 KiB default.
constexpr int SCHREIBBLOCK = 1 << 20;

struct Schreiberfreigabe {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct Eintragsfreigabe {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The instant handed to the ZIP writer for an entry. The writer stores it as
// local MS-DOS date and time, dropping an odd second, and the same instant in
// its Unix time field; so the instant is moved down to the even second here
// and both fields agree. None stands for 1980-01-01 00:00:00: the writer
// then stores that DOS time and no Unix time (absent time, or a local year
// outside 1980..2107).
std::optional<std::int64_t> dos_zeitpunkt(std::optional<plattform::Dateizeit> geaendert) {
  if (!geaendert) return std::nullopt;
  const __int128 ticks =
      static_cast<__int128>(*geaendert) - static_cast<__int128>(plattform::TICKS_1601_BIS_1970);
  __int128 sekunden = ticks / plattform::TICKS_PRO_SEKUNDE;
  if (ticks % plattform::TICKS_PRO_SEKUNDE < 0) sekunden -= 1;
  const auto s = static_cast<std::int64_t>(sekunden);
  const plattform::Lokalzeit l = plattform::lokalzeit(s);
  if (l.jahr < 1980 || l.jahr > 2107) return std::nullopt;
  return s - (l.sekunde % 2);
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

class Packer {
 public:
  Packer(const Pfad& zielordner, std::optional<Ordnerkennung> kennung, const Pfad& teilpfad, Datei teil,
         Laufkontext& kontext)
      : zielordner_(zielordner), kennung_(kennung), teilpfad_(teilpfad), teil_(std::move(teil)), kontext_(kontext) {}

  Laufausgang packen(const Erfassung& erfassung, const std::optional<std::string>& passwort,
                     const Pfad& archivpfad);

 private:
  // Drops the writer and the part file; the previous archive stays.
  void verwerfen() {
    schreibfehler_ = plattform::OsFehler();  // whatever the writer still flushes goes nowhere
    schreiber_.reset();
    (void)teil_.schliessen();
    (void)plattform::datei_entfernen(teilpfad_);
  }
  Laufausgang scheitern(Meldung m) {
    verwerfen();
    return Laufausgang{std::move(m), false};
  }
  Meldung zipfehler() {
    if (schreibfehler_) return io_fehler_melden(*schreibfehler_, zielordner_, kennung_).meldung;
    if (auto os = archiv_intern::als_os_fehler(schreiber_.get()))
      return io_fehler_melden(*os, zielordner_, kennung_).meldung;
    return Meldung::neu("fehler.unbekannt").mit("details", archiv_intern::fehlertext(schreiber_.get()));
  }
  bool daten_schreiben(const char* daten, std::size_t n) {
    const la_ssize_t w = archive_write_data(schreiber_.get(), daten, n);
    return w >= 0 && static_cast<std::size_t>(w) == n && !schreibfehler_;
  }

  // The writer's output goes through here. A failed write is noted and the
  // rest is swallowed: the writer stays in a state from which it can be
  // freed cleanly (after a failed callback it would keep its compressor),
  // and the packing stops at its next check.
  static la_ssize_t ausgabe(archive*, void* selbst, const void* daten, size_t n) {
    auto* p = static_cast<Packer*>(selbst);
    if (!p->schreibfehler_) {
      if (auto r = p->teil_.schreiben(std::string_view(static_cast<const char*>(daten), n)); !r)
        p->schreibfehler_ = r.error();
    }
    return static_cast<la_ssize_t>(n);
  }

  // One file; false when the writer failed (the archive is lost).
  bool datei_packen(const ErfassteDatei& datei, const std::string& quelle);

  const Pfad& zielordner_;
  std::optional<Ordnerkennung> kennung_;
  const Pfad& teilpfad_;
  Datei teil_;
  Laufkontext& kontext_;
  std::unique_ptr<archive, Schreiberfreigabe> schreiber_;
  std::unique_ptr<archive_entry, Eintragsfreigabe> eintrag_{archive_entry_new()};
  std::vector<char> puffer_ = std::vector<char>(PUFFERGROESSE);
  std::uint64_t vollstaendig_gepackt_ = 0;
  std::optional<plattform::OsFehler> schreibfehler_;
};

bool Packer::datei_packen(const ErfassteDatei& datei, const std::string& quelle) {
  const std::string name = eintragsname(datei.ziel_relativ);
  if (name.empty()) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          Meldung::neu("datei.archiv_pfad_unzulaessig"));
    return true;
  }
  // A link put in the file's place since the scan is not followed.
  auto quelldatei = Datei::oeffnen(datei.quelle, Datei::Modus::lesen_ohne_link);
  if (!quelldatei) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(quelldatei.error()));
    return true;
  }
  auto meta = quelldatei->metadaten();
  if (!meta) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(meta.error()));
    return true;
  }
  // The first block is read before the entry is started: an entry whose
  // header is written but whose data never comes cannot be taken back.
  std::uint64_t groesse = meta->groesse;
  const std::size_t erster_wunsch = static_cast<std::size_t>(std::min<std::uint64_t>(groesse, PUFFERGROESSE));
  auto erster = plattform::lesen_ab(*quelldatei, 0, std::span<char>(puffer_.data(), erster_wunsch));
  if (!erster) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, quellfehler(erster.error()));
    return true;
  }
  if (*erster < erster_wunsch) groesse = *erster;  // it became shorter before its entry began

  archive_entry* e = eintrag_.get();
  archive_entry_clear(e);
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, static_cast<__LA_MODE_T>(meta->rechte & 0777));
  archive_entry_set_size(e, static_cast<la_int64_t>(groesse));
  if (auto zeit = dos_zeitpunkt(datei.geaendert)) archive_entry_set_mtime(e, static_cast<time_t>(*zeit), 0);
  if (archive_write_header(schreiber_.get(), e) < ARCHIVE_WARN || schreibfehler_) return false;

  std::uint64_t geschrieben = 0;
  if (*erster > 0) {
    if (!daten_schreiben(puffer_.data(), *erster)) return false;
    geschrieben = *erster;
  }
  // The entry holds exactly the declared size: bytes beyond it (the file
  // grew) are left out; a file that shrinks or cannot be read any further is
  // filled up with zeros so that the archive stays whole, and booked.
  std::optional<plattform::OsFehler> lesefehler;
  while (geschrieben < groesse) {
    const auto wunsch =
        static_cast<std::size_t>(std::min<std::uint64_t>(groesse - geschrieben, PUFFERGROESSE));
    auto n = plattform::lesen_ab(*quelldatei, geschrieben, std::span<char>(puffer_.data(), wunsch));
    if (!n || *n == 0) {
      lesefehler =
          n ? plattform::OsFehler::eigener(Fehlerart::unbekannt, "the file became shorter while it was read")
            : n.error();
      break;
    }
    if (!daten_schreiben(puffer_.data(), *n)) return false;
    geschrieben += *n;
  }
  if (geschrieben < groesse) {
    std::memset(puffer_.data(), 0, puffer_.size());
    while (geschrieben < groesse) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(groesse - geschrieben, PUFFERGROESSE));
      if (!daten_schreiben(puffer_.data(), n)) return false;
      geschrieben += n;
    }
  }
  if (archive_write_finish_entry(schreiber_.get()) < ARCHIVE_WARN || schreibfehler_) return false;
  (void)quelldatei->schliessen();

  if (lesefehler) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          io_fehler_melden(*lesefehler, zielordner_, kennung_).meldung);
  } else {
    kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, groesse, std::nullopt);
    ++vollstaendig_gepackt_;
  }
  return true;
}

Laufausgang Packer::packen(const Erfassung& erfassung, const std::optional<std::string>& passwort,
                           const Pfad& archivpfad) {
  schreiber_.reset(archive_write_new());
  archive* a = schreiber_.get();
  if (!a || !eintrag_) return scheitern(Meldung::neu("fehler.unbekannt").mit("details", "out of memory"));
  bool bereit = archive_write_set_format_zip(a) == ARCHIVE_OK &&
                archive_write_set_options(
                    a, "zip:compression=deflate,zip:compression-level=6,zip:hdrcharset=UTF-8") == ARCHIVE_OK;
  if (bereit && passwort)
    bereit = archive_write_set_options(a, "zip:encryption=aes256") == ARCHIVE_OK &&
             archive_write_set_passphrase(a, passwort->c_str()) == ARCHIVE_OK;
  bereit = bereit && archive_write_set_bytes_per_block(a, SCHREIBBLOCK) == ARCHIVE_OK &&
           archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
           archive_write_open2(a, this, nullptr, &Packer::ausgabe, nullptr, nullptr) == ARCHIVE_OK;
  if (!bereit) return scheitern(zipfehler());

  // Folder entries: stored, never encrypted, 1980-01-01 00:00:00, mode 040755.
  for (const std::string& ordner : erfassung.leere_ordner) {
    const std::string name = eintragsname(ordner);
    if (name.empty()) continue;
    archive_entry* e = eintrag_.get();
    archive_entry_clear(e);
    archive_entry_set_pathname_utf8(e, (name + "/").c_str());
    archive_entry_set_filetype(e, AE_IFDIR);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 0);
    if (archive_write_header(a, e) < ARCHIVE_WARN || archive_write_finish_entry(a) < ARCHIVE_WARN ||
        schreibfehler_)
      return scheitern(zipfehler());
  }

  const std::uint64_t dateien_gesamt = erfassung.zaehler.dateien;
  const std::uint64_t bytes_gesamt = erfassung.zaehler.bytes;
  std::uint64_t dateien_fertig = 0;
  std::uint64_t bytes_fertig = 0;
  for (const ErfassteDatei& datei : erfassung.dateien) {
    if (kontext_.beobachter().abbrechen_gewuenscht()) {
      verwerfen();
      return Laufausgang{std::nullopt, true};
    }
    const std::string quelle = text::pfad_text(datei.quelle);
    kontext_.fortschritt_senden(Phase::packen, quelle, dateien_fertig, bytes_fertig, dateien_gesamt,
                                bytes_gesamt, false);
    bytes_fertig += datei.groesse;
    dateien_fertig += 1;
    if (!datei_packen(datei, quelle)) return scheitern(zipfehler());
  }

  // Files were there but none could be packed: an archive without them
  // must not replace the previous one.
  if (!erfassung.dateien.empty() && vollstaendig_gepackt_ == 0) {
    verwerfen();
  } else {
    if (archive_write_close(a) != ARCHIVE_OK || schreibfehler_) return scheitern(zipfehler());
    schreiber_.reset();
    // On the device before it replaces the previous archive.
    auto fertig = teil_.synchronisieren();
    if (fertig) fertig = teil_.schliessen();
    // The target's name may stand for another folder by now (the target
    // was unmounted, or removed and made anew): the archive goes nowhere.
    if (fertig && kennung_ && ordnerkennung(zielordner_) != kennung_)
      return scheitern(Meldung::neu("fehler.ziel_verloren").mit("pfad", text::pfad_text(zielordner_)));
    if (fertig) fertig = plattform::umbenennen(teilpfad_, archivpfad);
    if (!fertig) return scheitern(io_fehler_melden(fertig.error(), zielordner_, kennung_).meldung);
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

std::string eintragsname(const Pfad& relativ) {
  std::string name;
  for (const Pfad& teil : relativ) {
    const std::string& roh = teil.native();
    if (roh.empty() || roh == "/" || roh == ".") continue;
    if (!name.empty()) name += '/';
    name += text::verlustbehaftet(roh);
  }
  return name;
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

  const Pfad teilpfad = teildatei_pfad(archivpfad);
  auto teil = Datei::oeffnen(teilpfad, Datei::Modus::neu);
  if (!teil) return Laufausgang{io_fehler_melden(teil.error(), zielordner, wurzelkennung).meldung, false};

  Packer packer(zielordner, wurzelkennung, teilpfad, std::move(*teil), kontext);
  return packer.packen(erfassung, passwort, archivpfad);
}

}  // namespace korvane
