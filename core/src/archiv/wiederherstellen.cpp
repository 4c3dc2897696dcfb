// Restoring the profile's ZIP archive.

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>

#include "archiv/intern.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/teildatei.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Datei;
using plattform::Fehlerart;
using plattform::OsFehler;

constexpr std::size_t PUFFERGROESSE = 65536;
constexpr std::size_t LESEBLOCK = 1 << 18;

struct Leserfreigabe {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Leser = std::unique_ptr<archive, Leserfreigabe>;

// A reader on an open archive file. The file must be at its start and serve
// this reader alone (the reader seeks in it).
Leser leser_oeffnen(const Datei& datei, const std::optional<std::string>& passwort) {
  Leser a(archive_read_new());
  if (!a) return a;
  archive_read_support_format_zip(a.get());
  if (passwort) archive_read_add_passphrase(a.get(), passwort->c_str());
  archive_read_open_fd(a.get(), datei.handle(), LESEBLOCK);
  return a;
}

// What a failed read of an entry's data means.
struct Lesefehler {
  enum class Art : std::uint8_t { passwort_fehlt, passwort_falsch, nicht_unterstuetzt, daten } art = Art::daten;
  OsFehler fehler;
  std::string text;  // the reader's own words, for an entry it cannot unpack
};

Lesefehler lesefehler_von(archive* a) {
  const std::string t = archiv_intern::fehlertext(a);
  if (t.find("Incorrect passphrase") != std::string::npos) return {Lesefehler::Art::passwort_falsch, {}, {}};
  if (t.find("Passphrase required") != std::string::npos) return {Lesefehler::Art::passwort_fehlt, {}, {}};
  if (t.find("Unsupported ZIP compression method") != std::string::npos)
    return {Lesefehler::Art::nicht_unterstuetzt, {}, t};
  if (auto os = archiv_intern::als_os_fehler(a)) return {Lesefehler::Art::daten, *os, {}};
  return {Lesefehler::Art::daten, OsFehler::eigener(Fehlerart::ungueltige_daten, t), {}};
}

// An entry's name as the bytes of a path: the reader's UTF-8 form when it
// has one, else the stored bytes (byte for byte from a Unix host, from code
// page 437 for MS-DOS and Windows); none when the reader has no name for it.
std::optional<std::string> eintragsname_lesen(archive_entry* e, const archiv_intern::Roheintrag* roh) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
  if (roh) return archiv_intern::name_als_bytes(*roh);
  if (const char* bytes = archive_entry_pathname(e)) return std::string(bytes);
  return std::nullopt;
}

// An entry's MS-DOS date and time read as local time; none when that is not
// a valid local date and time.
std::optional<plattform::Dateizeit> dos_zeit_lokal(std::uint16_t datum, std::uint16_t zeit) {
  std::tm t{};
  t.tm_year = 80 + (datum >> 9);
  t.tm_mon = ((datum >> 5) & 0x0F) - 1;
  t.tm_mday = datum & 0x1F;
  t.tm_hour = zeit >> 11;
  t.tm_min = (zeit >> 5) & 0x3F;
  t.tm_sec = (zeit & 0x1F) * 2;
  t.tm_isdst = -1;
  if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59)
    return std::nullopt;
  std::tm normal = t;
  const std::time_t s = std::mktime(&normal);
  // A day past the month's end or an hour skipped by daylight saving time
  // comes back moved.
  if (s == static_cast<std::time_t>(-1) && normal.tm_year != t.tm_year) return std::nullopt;
  if (normal.tm_year != t.tm_year || normal.tm_mon != t.tm_mon || normal.tm_mday != t.tm_mday ||
      normal.tm_hour != t.tm_hour || normal.tm_min != t.tm_min || normal.tm_sec != t.tm_sec)
    return std::nullopt;
  const __int128 ticks = static_cast<__int128>(s) * plattform::TICKS_PRO_SEKUNDE + plattform::TICKS_1601_BIS_1970;
  if (ticks < 0) return std::nullopt;
  return static_cast<plattform::Dateizeit>(ticks);
}

// Whether the raw name stands for the name the reader handed out: equal up
// to the first NUL, with '\' read as '/' and a '/' the reader may add to a
// folder's name.
bool passt_zu(std::string_view roh, std::string_view gelesen) {
  roh = roh.substr(0, roh.find('\0'));
  if (gelesen.size() == roh.size() + 1 && gelesen.back() == '/') gelesen.remove_suffix(1);
  if (gelesen.size() != roh.size()) return false;
  for (std::size_t i = 0; i < roh.size(); ++i) {
    const char r = roh[i] == '\\' ? '/' : roh[i];
    const char g = gelesen[i] == '\\' ? '/' : gelesen[i];
    if (r != g) return false;
  }
  return true;
}

Meldung unbekannt(const std::string& archivtext, const std::string& details) {
  return Meldung::neu("fehler.unbekannt").mit("details", archivtext + ": " + details);
}

struct Quellordner {
  Pfad quelle;
  std::vector<std::string> teile_klein;  // the archive folder's components in lower case
};

class Wiederhersteller {
 public:
  Wiederhersteller(const Profil& profil, const Pfad& ordner, const Pfad& archivpfad,
                   const std::optional<Pfad>& nach, Ueberschreiben& modus, Laufkontext& kontext,
                   std::optional<std::string> passwort)
      : profil_(profil),
        ordner_(ordner),
        archivpfad_(archivpfad),
        archivtext_(text::pfad_text(archivpfad)),
        nach_(nach),
        modus_(modus),
        kontext_(kontext),
        passwort_(std::move(passwort)) {}

  Laufausgang ausfuehren(const std::vector<std::string>& quellen, Ablage ablage);

 private:
  Meldung passwort_fehlt() const { return korvane::passwort_fehlt(profil_); }
  Meldung passwort_falsch() const { return Meldung::neu("fehler.passwort_falsch").mit("pfad", archivtext_); }

  // Counts the entries and tries the password on the first encrypted one,
  // before anything is written.
  std::optional<Meldung> vorpruefen(const Datei& datei, std::uint64_t& anzahl);
  std::optional<Pfad> ziel_von(const std::vector<std::string>& teile) const;
  // One file entry; a fatal message ends the restore.
  std::optional<Laufausgang> datei_schreiben(archive* a, archive_entry* e, const archiv_intern::Roheintrag* roh,
                                             const Pfad& ziel, const std::string& quelle,
                                             std::uint64_t& bytes_fertig);
  std::optional<Laufausgang> fehlschlag(const Lesefehler& f, const std::string& quelle);

  const Profil& profil_;
  const Pfad& ordner_;
  const Pfad& archivpfad_;
  const std::string archivtext_;
  const std::optional<Pfad>& nach_;
  Ueberschreiben& modus_;
  Laufkontext& kontext_;
  const std::optional<std::string> passwort_;
  std::vector<Quellordner> quellordner_;
  std::vector<char> puffer_ = std::vector<char>(PUFFERGROESSE);
  Pfad letzter_ordner_;  // the parent folder made sure of last
};

std::optional<Meldung> Wiederhersteller::vorpruefen(const Datei& datei, std::uint64_t& anzahl) {
  Leser a = leser_oeffnen(datei, passwort_);
  if (!a) return unbekannt(archivtext_, "out of memory");
  bool geprueft = false;
  archive_entry* e = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      if (anzahl == 0 && profil_.komprimieren.passwort_gesetzt && !passwort_) return passwort_fehlt();
      break;
    }
    if (r < ARCHIVE_WARN) return unbekannt(archivtext_, archiv_intern::fehlertext(a.get()));
    // Only an archive that can be read is asked for its password.
    if (anzahl == 0 && profil_.komprimieren.passwort_gesetzt && !passwort_) return passwort_fehlt();
    ++anzahl;
    if (geprueft || archive_entry_filetype(e) != AE_IFREG || !archive_entry_is_data_encrypted(e)) continue;
    geprueft = true;
    char probe[16];
    if (archive_read_data(a.get(), probe, sizeof probe) >= 0) continue;
    const Lesefehler f = lesefehler_von(a.get());
    if (f.art == Lesefehler::Art::passwort_falsch) return passwort_falsch();
    if (f.art == Lesefehler::Art::passwort_fehlt) return passwort_fehlt();
    // Anything else is met again when the entry is restored.
  }
  return std::nullopt;
}

std::optional<Pfad> Wiederhersteller::ziel_von(const std::vector<std::string>& teile) const {
  if (nach_) {
    Pfad ziel = *nach_;
    for (const std::string& t : teile) ziel /= t;
    return ziel;
  }
  std::vector<std::string> klein;
  for (const Quellordner& q : quellordner_) {
    if (q.teile_klein.empty() || q.teile_klein.size() > teile.size()) continue;
    bool passt = true;
    for (std::size_t i = 0; i < q.teile_klein.size() && passt; ++i) {
      if (klein.size() <= i) klein.push_back(text::klein(teile[i]));
      passt = klein[i] == q.teile_klein[i];
    }
    if (!passt) continue;
    Pfad ziel = q.quelle;
    for (std::size_t i = q.teile_klein.size(); i < teile.size(); ++i) ziel /= teile[i];
    return ziel;
  }
  return std::nullopt;
}

std::optional<Laufausgang> Wiederhersteller::fehlschlag(const Lesefehler& f, const std::string& quelle) {
  switch (f.art) {
    case Lesefehler::Art::passwort_falsch: return Laufausgang{passwort_falsch(), false};
    case Lesefehler::Art::passwort_fehlt: return Laufausgang{passwort_fehlt(), false};
    case Lesefehler::Art::nicht_unterstuetzt: return Laufausgang{unbekannt(archivtext_, f.text), false};
    case Lesefehler::Art::daten: break;
  }
  // Damaged data before anything was restored with a password: most likely
  // the password only passed the short check by chance.
  if (f.fehler.art() == Fehlerart::ungueltige_daten && passwort_ && kontext_.summen().kopiert == 0)
    return Laufausgang{passwort_falsch(), false};
  if (auto fatal = io_fehler_buchen(kontext_, quelle, f.fehler, ordner_)) return Laufausgang{std::move(*fatal), false};
  return std::nullopt;
}

std::optional<Laufausgang> Wiederhersteller::datei_schreiben(archive* a, archive_entry* e,
                                                             const archiv_intern::Roheintrag* roh,
                                                             const Pfad& ziel, const std::string& quelle,
                                                             std::uint64_t& bytes_fertig) {
  // The first block comes before anything is created: a wrong password or
  // damaged data at the start leaves no trace.
  la_ssize_t n = archive_read_data(a, puffer_.data(), puffer_.size());
  if (n < 0) return fehlschlag(lesefehler_von(a), quelle);

  const Pfad eltern = ziel.parent_path();
  if (eltern != letzter_ordner_) {
    if (auto r = plattform::ordner_anlegen_alle(eltern); !r)
      return fehlschlag({Lesefehler::Art::daten, r.error(), {}}, quelle);
    letzter_ordner_ = eltern;
  }
  // Private while it is written, created by this run alone; whatever stood
  // under its name (a link, a leftover of an interrupted run) is removed,
  // never followed. It goes when it is dropped before being put in place.
  auto angelegt = plattform::Teildatei::anlegen(teildatei_pfad(ziel), 0600);
  if (!angelegt) return fehlschlag({Lesefehler::Art::daten, angelegt.error(), {}}, quelle);
  std::optional<plattform::Teildatei> teil(std::move(*angelegt));
  Datei& datei = teil->datei();
  const auto abbruch = [&](const Lesefehler& f) {
    teil.reset();
    return fehlschlag(f, quelle);
  };

  std::uint64_t geschrieben = 0;
  while (n > 0) {
    if (auto w = datei.schreiben(std::string_view(puffer_.data(), static_cast<std::size_t>(n))); !w)
      return abbruch({Lesefehler::Art::daten, w.error(), {}});
    geschrieben += static_cast<std::uint64_t>(n);
    n = archive_read_data(a, puffer_.data(), puffer_.size());
  }
  // A bad checksum or authentication code shows only after the data.
  if (n < 0) return abbruch(lesefehler_von(a));

  std::expected<void, OsFehler> fertig;
  if (roh) {
    if (auto zeit = dos_zeit_lokal(roh->dos_datum, roh->dos_zeit)) fertig = datei.zeit_setzen(*zeit);
  } else if (archive_entry_mtime_is_set(e)) {
    const __int128 ticks =
        (static_cast<__int128>(archive_entry_mtime(e)) * 10000000 + archive_entry_mtime_nsec(e) / 100) +
        static_cast<__int128>(plattform::TICKS_1601_BIS_1970);
    if (ticks >= 0 && ticks <= static_cast<__int128>(UINT64_MAX))
      fertig = datei.zeit_setzen(static_cast<plattform::Dateizeit>(ticks));
  }
  // Only the rwx bits: never set-id or sticky bits from an archive.
  if (fertig) fertig = datei.rechte_setzen(static_cast<std::uint32_t>(archive_entry_perm(e)) & 0777);
  if (fertig) fertig = datei.schliessen();
  // Only while the part file's name still leads to the file written here.
  if (fertig) fertig = teil->einsetzen(ziel);
  if (!fertig) return abbruch({Lesefehler::Art::daten, fertig.error(), {}});

  kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, geschrieben, std::nullopt);
  bytes_fertig += geschrieben;
  return std::nullopt;
}

Laufausgang Wiederhersteller::ausfuehren(const std::vector<std::string>& quellen, Ablage ablage) {
  auto datei = Datei::oeffnen(archivpfad_, Datei::Modus::lesen);
  if (!datei)
    return Laufausgang{Meldung::neu("fehler.keine_sicherung").mit("pfad", text::pfad_text(ordner_)), false};

  std::uint64_t dateien_gesamt = 0;
  if (auto m = vorpruefen(*datei, dateien_gesamt)) return Laufausgang{std::move(*m), false};

  for (const auto& [quelle, ordnername] : pfad::archivordner_zuordnen(quellen, ablage)) {
    Quellordner q{Pfad(quelle), {}};
    for (const std::string& teil : pfad::posix::ablage_bestandteile(ordnername))
      q.teile_klein.push_back(text::klein(teil));
    quellordner_.push_back(std::move(q));
  }
  // The exact names, to refuse those the reader cuts short at a NUL.
  std::optional<std::vector<archiv_intern::Roheintrag>> rohnamen = archiv_intern::verzeichnis_lesen(*datei);

  // A second reader of its own: the first one has moved through the file.
  auto zweite = Datei::oeffnen(archivpfad_, Datei::Modus::lesen);
  if (!zweite) return Laufausgang{unbekannt(archivtext_, zweite.error().anzeige()), false};
  Leser leser = leser_oeffnen(*zweite, passwort_);
  if (!leser) return Laufausgang{unbekannt(archivtext_, "out of memory"), false};
  archive* a = leser.get();

  std::uint64_t dateien_fertig = 0;
  std::uint64_t bytes_fertig = 0;
  for (std::uint64_t index = 0;; ++index) {
    if (kontext_.beobachter().abbrechen_gewuenscht()) return Laufausgang{std::nullopt, true};
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Laufausgang{unbekannt(archivtext_, archiv_intern::fehlertext(a)), false};
    ++dateien_fertig;

    bool roh_unzulaessig = false;
    const archiv_intern::Roheintrag* roh = nullptr;
    if (rohnamen) {
      const char* gelesen = archive_entry_pathname(e);
      if (index < rohnamen->size() && gelesen && passt_zu((*rohnamen)[index].name, gelesen)) {
        roh = &(*rohnamen)[index];
        roh_unzulaessig = roh->name.find('\0') != std::string::npos;
      } else {
        rohnamen.reset();  // the lists do not line up: rely on the reader alone
      }
    }
    // The name as bytes makes the path; messages show it as text.
    const std::optional<std::string> name = eintragsname_lesen(e, roh);
    if (!name) {
      kontext_.datei_buchen(Dateiergebnis::fehler, archivtext_ + " #" + std::to_string(index), std::nullopt,
                            Meldung::neu("datei.archiv_pfad_unzulaessig"));
      continue;
    }
    const std::string name_text = text::verlustbehaftet(*name);
    kontext_.fortschritt_senden(Phase::kopieren, name_text, dateien_fertig, bytes_fertig, dateien_gesamt, 0,
                                false);

    const std::optional<std::vector<std::string>> teile = eintrag_bestandteile(*name);
    if (!teile || roh_unzulaessig) {
      kontext_.datei_buchen(Dateiergebnis::fehler, name_text, std::nullopt,
                            Meldung::neu("datei.archiv_pfad_unzulaessig"));
      continue;
    }
    const std::optional<Pfad> ziel = ziel_von(*teile);
    if (!ziel) {
      kontext_.datei_buchen(Dateiergebnis::ausgelassen, name_text, std::nullopt,
                            Meldung::neu("datei.nicht_zuzuordnen"));
      continue;
    }

    const auto art = archive_entry_filetype(e);
    if (art == AE_IFDIR || name->ends_with('/')) {
      if (auto o = plattform::ordner_anlegen_alle(*ziel); o)
        kontext_.summen().ordner += 1;
      else
        kontext_.datei_buchen(Dateiergebnis::fehler, text::pfad_text(*ziel), std::nullopt,
                              datei_fehler(o.error()));
      continue;
    }
    if (art != AE_IFREG) {
      // Links and special files are never created from an archive.
      kontext_.datei_buchen(Dateiergebnis::ausgelassen, name_text, std::nullopt,
                            Meldung::neu("datei.verknuepfung"));
      continue;
    }

    const std::string quelle = text::pfad_text(*ziel);
    if (plattform::metadaten(*ziel, false)) {
      const Entscheidung d = ueberschreiben_entscheiden(modus_, *ziel, false, kontext_);
      if (d == Entscheidung::abbrechen) return Laufausgang{std::nullopt, true};
      if (d == Entscheidung::behalten) {
        kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
        continue;
      }
    }
    if (auto ende = datei_schreiben(a, e, roh, *ziel, quelle, bytes_fertig)) return *ende;
  }

  kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig, bytes_fertig, dateien_gesamt, 0, true);
  return Laufausgang{};
}

}  // namespace

Laufausgang aus_archiv_wiederherstellen(const Profil& profil, const Laufoptionen& optionen,
                                        const std::vector<std::string>& quellen, const Pfad& ordner,
                                        const std::optional<Pfad>& nach, Ueberschreiben& modus,
                                        Laufkontext& kontext) {
  const Pfad archivpfad = ordner / archiv_dateiname_von(profil);
  Wiederhersteller w(profil, ordner, archivpfad, nach, modus, kontext, archivpasswort(profil, optionen));
  return w.ausfuehren(quellen, profil.ziel.ablage);
}

}  // namespace korvane
