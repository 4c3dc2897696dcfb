// Restoring the profile's ZIP archive.

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "archiv/intern.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/pfad.hpp"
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
  enum class Art : std::uint8_t { passwort_fehlt, passwort_falsch, daten } art = Art::daten;
  OsFehler fehler;
};

Lesefehler lesefehler_von(archive* a) {
  const std::string t = archiv_intern::fehlertext(a);
  if (t.find("Incorrect passphrase") != std::string::npos) return {Lesefehler::Art::passwort_falsch, {}};
  if (t.find("Passphrase required") != std::string::npos) return {Lesefehler::Art::passwort_fehlt, {}};
  if (auto os = archiv_intern::als_os_fehler(a)) return {Lesefehler::Art::daten, *os};
  return {Lesefehler::Art::daten, OsFehler::eigener(Fehlerart::ungueltige_daten, t)};
}

// An entry's name as text; none when the reader has no name for it.
std::optional<std::string> eintragsname_lesen(archive_entry* e) {
  if (const char* utf8 = archive_entry_pathname_utf8(e)) return std::string(utf8);
  if (const char* roh = archive_entry_pathname(e)) return archiv_intern::cp437_oder_utf8(roh);
  return std::nullopt;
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
  std::optional<Laufausgang> datei_schreiben(archive* a, archive_entry* e, const Pfad& ziel,
                                             const std::string& quelle, std::uint64_t& bytes_fertig);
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
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return unbekannt(archivtext_, archiv_intern::fehlertext(a.get()));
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
    case Lesefehler::Art::daten: break;
  }
  // Damaged data before anything was restored with a password: most likely
  // the password only passed the short check by chance.
  if (f.fehler.art() == Fehlerart::ungueltige_daten && passwort_ && kontext_.summen().kopiert == 0)
    return Laufausgang{passwort_falsch(), false};
  if (auto fatal = io_fehler_buchen(kontext_, quelle, f.fehler, ordner_)) return Laufausgang{std::move(*fatal), false};
  return std::nullopt;
}

std::optional<Laufausgang> Wiederhersteller::datei_schreiben(archive* a, archive_entry* e, const Pfad& ziel,
                                                             const std::string& quelle,
                                                             std::uint64_t& bytes_fertig) {
  // The first block comes before anything is created: a wrong password or
  // damaged data at the start leaves no trace.
  la_ssize_t n = archive_read_data(a, puffer_.data(), puffer_.size());
  if (n < 0) return fehlschlag(lesefehler_von(a), quelle);

  const Pfad eltern = ziel.parent_path();
  if (eltern != letzter_ordner_) {
    if (auto r = plattform::ordner_anlegen_alle(eltern); !r)
      return fehlschlag({Lesefehler::Art::daten, r.error()}, quelle);
    letzter_ordner_ = eltern;
  }
  const Pfad teilpfad = teildatei_pfad(ziel);
  // Private while it is written; never through a link planted under its
  // name. Whatever stands under that name (a link, a read-only leftover of
  // an interrupted run) is ours to remove, once.
  auto teil = Datei::oeffnen(teilpfad, Datei::Modus::neu, 0600);
  if (!teil && plattform::datei_entfernen(teilpfad)) teil = Datei::oeffnen(teilpfad, Datei::Modus::neu, 0600);
  if (!teil) return fehlschlag({Lesefehler::Art::daten, teil.error()}, quelle);
  const auto abbruch = [&](const Lesefehler& f) {
    (void)teil->schliessen();
    (void)plattform::datei_entfernen(teilpfad);
    return fehlschlag(f, quelle);
  };

  std::uint64_t geschrieben = 0;
  while (n > 0) {
    if (auto w = teil->schreiben(std::string_view(puffer_.data(), static_cast<std::size_t>(n))); !w)
      return abbruch({Lesefehler::Art::daten, w.error()});
    geschrieben += static_cast<std::uint64_t>(n);
    n = archive_read_data(a, puffer_.data(), puffer_.size());
  }
  // A bad checksum or authentication code shows only after the data.
  if (n < 0) return abbruch(lesefehler_von(a));

  std::expected<void, OsFehler> fertig;
  if (archive_entry_mtime_is_set(e)) {
    const __int128 ticks =
        (static_cast<__int128>(archive_entry_mtime(e)) * 10000000 + archive_entry_mtime_nsec(e) / 100) +
        static_cast<__int128>(plattform::TICKS_1601_BIS_1970);
    if (ticks >= 0 && ticks <= static_cast<__int128>(UINT64_MAX))
      fertig = teil->zeit_setzen(static_cast<plattform::Dateizeit>(ticks));
  }
  // Only the rwx bits: never set-id or sticky bits from an archive.
  if (fertig) fertig = teil->rechte_setzen(static_cast<std::uint32_t>(archive_entry_perm(e)) & 0777);
  if (fertig) fertig = teil->schliessen();
  if (fertig) fertig = plattform::umbenennen(teilpfad, ziel);
  if (!fertig) return abbruch({Lesefehler::Art::daten, fertig.error()});

  kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, geschrieben, std::nullopt);
  bytes_fertig += geschrieben;
  return std::nullopt;
}

Laufausgang Wiederhersteller::ausfuehren(const std::vector<std::string>& quellen, Ablage ablage) {
  auto datei = Datei::oeffnen(archivpfad_, Datei::Modus::lesen);
  if (!datei)
    return Laufausgang{Meldung::neu("fehler.keine_sicherung").mit("pfad", text::pfad_text(ordner_)), false};

  if (profil_.komprimieren.passwort_gesetzt && !passwort_) return Laufausgang{passwort_fehlt(), false};

  std::uint64_t dateien_gesamt = 0;
  if (auto m = vorpruefen(*datei, dateien_gesamt)) return Laufausgang{std::move(*m), false};

  for (const auto& [quelle, ordnername] : pfad::archivordner_zuordnen(quellen, ablage)) {
    Quellordner q{Pfad(quelle), {}};
    for (const std::string& teil : pfad::posix::ablage_bestandteile(ordnername))
      q.teile_klein.push_back(text::klein(teil));
    quellordner_.push_back(std::move(q));
  }
  // The exact names, to refuse those the reader cuts short at a NUL.
  std::optional<std::vector<std::string>> rohnamen = archiv_intern::rohnamen_lesen(*datei);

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

    const std::optional<std::string> name = eintragsname_lesen(e);
    if (!name) {
      kontext_.datei_buchen(Dateiergebnis::fehler, archivtext_ + " #" + std::to_string(index), std::nullopt,
                            Meldung::neu("datei.archiv_pfad_unzulaessig"));
      continue;
    }
    kontext_.fortschritt_senden(Phase::kopieren, *name, dateien_fertig, bytes_fertig, dateien_gesamt, 0,
                                false);

    bool roh_unzulaessig = false;
    if (rohnamen) {
      const char* gelesen = archive_entry_pathname(e);
      if (index < rohnamen->size() && gelesen && passt_zu((*rohnamen)[index], gelesen))
        roh_unzulaessig = (*rohnamen)[index].find('\0') != std::string::npos;
      else
        rohnamen.reset();  // the lists do not line up: rely on the reader alone
    }
    const std::optional<std::vector<std::string>> teile = eintrag_bestandteile(*name);
    if (!teile || roh_unzulaessig) {
      kontext_.datei_buchen(Dateiergebnis::fehler, *name, std::nullopt,
                            Meldung::neu("datei.archiv_pfad_unzulaessig"));
      continue;
    }
    const std::optional<Pfad> ziel = ziel_von(*teile);
    if (!ziel) {
      kontext_.datei_buchen(Dateiergebnis::ausgelassen, *name, std::nullopt,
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
      kontext_.datei_buchen(Dateiergebnis::ausgelassen, *name, std::nullopt,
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
    if (auto ende = datei_schreiben(a, e, *ziel, quelle, bytes_fertig)) return *ende;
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
