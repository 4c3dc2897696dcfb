// Restoring the profile's ZIP archive.

#include <archive.h>
#include <archive_entry.h>

#include <atomic>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>

#include "archiv/arbeiter.hpp"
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

// Readers of the archive for the workers, each with its own open file. A
// reader only moves forward; entries are handed out in archive order, so a
// reader left before an entry can go on to it.
class Leserpool {
 public:
  struct Platz {
    Datei datei;
    Leser leser;
    std::uint64_t naechster = 0;  // the index of the entry its next header is
    archive_entry* eintrag = nullptr;
  };

  Leserpool(const Pfad& archiv, const std::optional<std::string>& passwort)
      : archiv_(archiv), passwort_(passwort) {}

  // A reader standing at the header of entry `index`.
  std::expected<std::unique_ptr<Platz>, std::string> nehmen(std::uint64_t index) {
    std::unique_ptr<Platz> p;
    {
      std::lock_guard l(m_);
      std::size_t beste = frei_.size();
      for (std::size_t i = 0; i < frei_.size(); ++i)
        if (frei_[i]->naechster <= index && (beste == frei_.size() || frei_[i]->naechster > frei_[beste]->naechster))
          beste = i;
      if (beste < frei_.size()) {
        p = std::move(frei_[beste]);
        frei_.erase(frei_.begin() + static_cast<std::ptrdiff_t>(beste));
      }
    }
    if (!p) {
      p = std::make_unique<Platz>();
      auto d = Datei::oeffnen(archiv_, Datei::Modus::lesen);
      if (!d) return std::unexpected(d.error().anzeige());
      p->datei = std::move(*d);
      p->leser = leser_oeffnen(p->datei, passwort_);
      if (!p->leser) return std::unexpected(std::string("out of memory"));
    }
    while (p->naechster <= index) {
      const int r = archive_read_next_header(p->leser.get(), &p->eintrag);
      if (r == ARCHIVE_EOF) return std::unexpected(std::string("the archive ended early"));
      if (r < ARCHIVE_WARN) return std::unexpected(archiv_intern::fehlertext(p->leser.get()));
      ++p->naechster;
    }
    return p;
  }
  // Set when the restore ends early: entries not begun are left alone.
  std::atomic<bool> halt{false};

  void zurueck(std::unique_ptr<Platz> p) {
    std::lock_guard l(m_);
    frei_.push_back(std::move(p));
  }

 private:
  const Pfad archiv_;
  const std::optional<std::string> passwort_;
  std::mutex m_;
  std::vector<std::unique_ptr<Platz>> frei_;
};

// A file entry unpacked by a worker into its part file (closed, with time
// and permission bits), or why not.
struct Entpackt {
  std::optional<plattform::Teildatei> teil;
  std::uint64_t geschrieben = 0;
  std::optional<Lesefehler> fehler;
};

struct Eintragsauftrag {
  std::uint64_t index = 0;
  std::string pfadname;  // the reader's raw name of the entry, to be sure of it
  Pfad ziel;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> dos;  // date and time from the directory
};

Entpackt entpacken(Leserpool& pool, const Eintragsauftrag& auftrag) {
  Entpackt ergebnis;
  if (pool.halt) {
    ergebnis.fehler = Lesefehler{Lesefehler::Art::daten, OsFehler::eigener(Fehlerart::unbekannt, "not begun"), {}};
    return ergebnis;
  }
  const auto daten_fehler = [&](OsFehler f) {
    ergebnis.teil.reset();
    ergebnis.fehler = Lesefehler{Lesefehler::Art::daten, std::move(f), {}};
    return std::move(ergebnis);
  };
  auto platz = pool.nehmen(auftrag.index);
  if (!platz) return daten_fehler(OsFehler::eigener(Fehlerart::ungueltige_daten, platz.error()));
  archive* a = (*platz)->leser.get();
  archive_entry* e = (*platz)->eintrag;
  const char* name = archive_entry_pathname(e);
  if (!name || auftrag.pfadname != name) {
    pool.zurueck(std::move(*platz));
    return daten_fehler(OsFehler::eigener(Fehlerart::ungueltige_daten, "the archive changed while it was read"));
  }
  // Given back on every path: a reader that failed inside an entry still
  // stands before the next header.
  struct Rueckgabe {
    Leserpool& pool;
    std::unique_ptr<Leserpool::Platz>& platz;
    ~Rueckgabe() { pool.zurueck(std::move(platz)); }
  } rueckgabe{pool, *platz};

  thread_local std::vector<char> puffer(PUFFERGROESSE);
  // The first block comes before anything is created: a wrong password or
  // damaged data at the start leaves no trace.
  la_ssize_t n = archive_read_data(a, puffer.data(), puffer.size());
  if (n < 0) {
    ergebnis.fehler = lesefehler_von(a);
    return ergebnis;
  }
  if (auto r = plattform::ordner_anlegen_alle(auftrag.ziel.parent_path()); !r) return daten_fehler(r.error());
  // Private while it is written, created by this run alone; whatever stood
  // under its name (a link, a leftover of an interrupted run) is removed,
  // never followed. It goes when it is dropped before being put in place.
  auto angelegt = plattform::Teildatei::anlegen(teildatei_pfad(auftrag.ziel), 0600);
  if (!angelegt) return daten_fehler(angelegt.error());
  ergebnis.teil.emplace(std::move(*angelegt));
  Datei& datei = ergebnis.teil->datei();
  while (n > 0) {
    if (auto w = datei.schreiben(std::string_view(puffer.data(), static_cast<std::size_t>(n))); !w)
      return daten_fehler(w.error());
    ergebnis.geschrieben += static_cast<std::uint64_t>(n);
    n = archive_read_data(a, puffer.data(), puffer.size());
  }
  // A bad checksum or authentication code shows only after the data.
  if (n < 0) {
    ergebnis.teil.reset();
    ergebnis.fehler = lesefehler_von(a);
    return ergebnis;
  }
  std::expected<void, OsFehler> fertig;
  if (auftrag.dos) {
    if (auto zeit = dos_zeit_lokal(auftrag.dos->first, auftrag.dos->second)) fertig = datei.zeit_setzen(*zeit);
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
  if (!fertig) return daten_fehler(fertig.error());
  return ergebnis;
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

  ~Wiederhersteller() {
    if (pool_) pool_->halt = true;
  }

  Laufausgang ausfuehren(const std::vector<std::string>& quellen, Ablage ablage);

 private:
  Meldung passwort_fehlt() const { return korvane::passwort_fehlt(profil_); }
  Meldung passwort_falsch() const { return Meldung::neu("fehler.passwort_falsch").mit("pfad", archivtext_); }

  // Counts the entries and tries the password on the first encrypted one,
  // before anything is written.
  std::optional<Meldung> vorpruefen(const Datei& datei, std::uint64_t& anzahl);
  std::optional<Pfad> ziel_von(const std::vector<std::string>& teile) const;
  // Opens the archive, checks it and the password, and opens the reader
  // that walks the entries; a fatal message ends the restore.
  std::optional<Meldung> vorbereiten(const std::vector<std::string>& quellen, Ablage ablage);
  // Plans one entry at `index`; a fatal end (or a cancel) comes back.
  std::optional<Laufausgang> eintrag_planen(std::uint64_t index, archive_entry* e);
  // A regular file entry bound for `ziel`: the overwrite decision in its
  // turn, then unpacking on a worker.
  std::optional<Laufausgang> datei_planen(std::uint64_t index, archive_entry* e,
                                          const archiv_intern::Roheintrag* roh, const std::string& name_text,
                                          const Pfad& ziel);
  // Before a fatal end met while reading ahead, the entries before it are
  // finished, as they would have been one by one.
  Laufausgang scheitern(Meldung m);
  // A step that only books the entry.
  std::function<std::optional<Laufausgang>()> buchen(Dateiergebnis ergebnis, std::string quelle,
                                                     std::optional<Meldung> m);
  // What is left to do for one entry, in archive order, when it is its
  // turn: the cancel check, the progress report (unless sent early) and the
  // bookings. A fatal end comes back.
  struct Schritt {
    std::optional<std::string> name;  // for the progress report
    bool gemeldet = false;            // cancel check and report were done before
    std::function<std::optional<Laufausgang>()> abschluss;
  };
  // Finishes the steps in order until at most `bis` are left.
  std::optional<Laufausgang> abarbeiten(std::size_t bis);
  // The cancel check and progress report of the next entry.
  std::optional<Laufausgang> melden(const std::optional<std::string>& name);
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
  std::deque<Schritt> offen_;
  std::set<Pfad> unterwegs_;  // destinations of file entries not finished yet
  std::uint64_t dateien_fertig_ = 0;
  std::uint64_t bytes_fertig_ = 0;
  std::uint64_t dateien_gesamt_ = 0;
  std::shared_ptr<Leserpool> pool_;
  // The exact names, to refuse those the reader cuts short at a NUL; gone
  // once they no longer line up with what the reader meets.
  std::optional<std::vector<archiv_intern::Roheintrag>> rohnamen_;
  std::optional<Datei> lesedatei_;  // serves `leser_` alone
  Leser leser_;
  // Last: its threads end before anything they may still use goes.
  archiv_intern::Arbeiter arbeiter_;
};

std::optional<Laufausgang> Wiederhersteller::melden(const std::optional<std::string>& name) {
  if (kontext_.beobachter().abbrechen_gewuenscht()) return Laufausgang{std::nullopt, true};
  ++dateien_fertig_;
  if (name)
    kontext_.fortschritt_senden(Phase::kopieren, *name, dateien_fertig_, bytes_fertig_, dateien_gesamt_, 0, false);
  return std::nullopt;
}

std::optional<Laufausgang> Wiederhersteller::abarbeiten(std::size_t bis) {
  while (offen_.size() > bis) {
    Schritt s = std::move(offen_.front());
    offen_.pop_front();
    if (!s.gemeldet)
      if (auto ende = melden(s.name)) return ende;
    if (auto ende = s.abschluss()) return ende;
  }
  return std::nullopt;
}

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

std::optional<Meldung> Wiederhersteller::vorbereiten(const std::vector<std::string>& quellen, Ablage ablage) {
  auto datei = Datei::oeffnen(archivpfad_, Datei::Modus::lesen);
  if (!datei) return Meldung::neu("fehler.keine_sicherung").mit("pfad", text::pfad_text(ordner_));

  if (auto m = vorpruefen(*datei, dateien_gesamt_)) return m;

  for (const auto& [quelle, ordnername] : pfad::archivordner_zuordnen(quellen, ablage)) {
    Quellordner q{Pfad(quelle), {}};
    for (const std::string& teil : pfad::posix::ablage_bestandteile(ordnername))
      q.teile_klein.push_back(text::klein(teil));
    quellordner_.push_back(std::move(q));
  }
  rohnamen_ = archiv_intern::verzeichnis_lesen(*datei);

  // A second reader of its own: the first one has moved through the file.
  auto zweite = Datei::oeffnen(archivpfad_, Datei::Modus::lesen);
  if (!zweite) return unbekannt(archivtext_, zweite.error().anzeige());
  lesedatei_ = std::move(*zweite);
  leser_ = leser_oeffnen(*lesedatei_, passwort_);
  if (!leser_) return unbekannt(archivtext_, "out of memory");
  pool_ = std::make_shared<Leserpool>(archivpfad_, passwort_);
  return std::nullopt;
}

Laufausgang Wiederhersteller::scheitern(Meldung m) {
  if (auto ende = abarbeiten(0)) return *ende;
  return Laufausgang{std::move(m), false};
}

std::function<std::optional<Laufausgang>()> Wiederhersteller::buchen(Dateiergebnis ergebnis, std::string quelle,
                                                                     std::optional<Meldung> m) {
  return [this, ergebnis, quelle = std::move(quelle), m = std::move(m)]() -> std::optional<Laufausgang> {
    kontext_.datei_buchen(ergebnis, quelle, std::nullopt, m);
    return std::nullopt;
  };
}

Laufausgang Wiederhersteller::ausfuehren(const std::vector<std::string>& quellen, Ablage ablage) {
  if (auto m = vorbereiten(quellen, ablage)) return Laufausgang{std::move(*m), false};
  const std::size_t fenster = 2 * arbeiter_.anzahl();
  for (std::uint64_t index = 0;; ++index) {
    if (auto ende = abarbeiten(fenster)) return *ende;
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(leser_.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return scheitern(unbekannt(archivtext_, archiv_intern::fehlertext(leser_.get())));
    if (auto ende = eintrag_planen(index, e)) return *ende;
  }
  if (auto ende = abarbeiten(0)) return *ende;
  if (kontext_.beobachter().abbrechen_gewuenscht()) return Laufausgang{std::nullopt, true};

  kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig_, bytes_fertig_, dateien_gesamt_, 0, true);
  return Laufausgang{};
}

std::optional<Laufausgang> Wiederhersteller::eintrag_planen(std::uint64_t index, archive_entry* e) {
  bool roh_unzulaessig = false;
  const archiv_intern::Roheintrag* roh = nullptr;
  if (rohnamen_) {
    const char* gelesen = archive_entry_pathname(e);
    if (index < rohnamen_->size() && gelesen && passt_zu((*rohnamen_)[index].name, gelesen)) {
      roh = &(*rohnamen_)[index];
      roh_unzulaessig = roh->name.find('\0') != std::string::npos;
    } else {
      rohnamen_.reset();  // the lists do not line up: rely on the reader alone
    }
  }
  // The name as bytes makes the path; messages show it as text.
  const std::optional<std::string> name = eintragsname_lesen(e, roh);
  if (!name) {
    offen_.push_back({std::nullopt, false,
                      buchen(Dateiergebnis::fehler, archivtext_ + " #" + std::to_string(index),
                             Meldung::neu("datei.archiv_pfad_unzulaessig"))});
    return std::nullopt;
  }
  const std::string name_text = text::verlustbehaftet(*name);

  const std::optional<std::vector<std::string>> teile = eintrag_bestandteile(*name);
  if (!teile || roh_unzulaessig) {
    offen_.push_back(
        {name_text, false, buchen(Dateiergebnis::fehler, name_text, Meldung::neu("datei.archiv_pfad_unzulaessig"))});
    return std::nullopt;
  }
  const std::optional<Pfad> ziel = ziel_von(*teile);
  if (!ziel) {
    offen_.push_back(
        {name_text, false, buchen(Dateiergebnis::ausgelassen, name_text, Meldung::neu("datei.nicht_zuzuordnen"))});
    return std::nullopt;
  }

  const auto art = archive_entry_filetype(e);
  if (art == AE_IFDIR || name->ends_with('/')) {
    offen_.push_back({name_text, false, [this, ordner = *ziel]() -> std::optional<Laufausgang> {
                        if (auto o = plattform::ordner_anlegen_alle(ordner); o)
                          kontext_.summen().ordner += 1;
                        else
                          kontext_.datei_buchen(Dateiergebnis::fehler, text::pfad_text(ordner), std::nullopt,
                                                datei_fehler(o.error()));
                        return std::nullopt;
                      }});
    return std::nullopt;
  }
  if (art != AE_IFREG) {
    // Links and special files are never created from an archive.
    offen_.push_back(
        {name_text, false, buchen(Dateiergebnis::ausgelassen, name_text, Meldung::neu("datei.verknuepfung"))});
    return std::nullopt;
  }
  return datei_planen(index, e, roh, name_text, *ziel);
}

std::optional<Laufausgang> Wiederhersteller::datei_planen(std::uint64_t index, archive_entry* e,
                                                          const archiv_intern::Roheintrag* roh,
                                                          const std::string& name_text, const Pfad& ziel) {
  const std::string quelle = text::pfad_text(ziel);
  bool gemeldet = false;
  // A destination that exists (or is about to) needs the overwrite
  // decision, which may ask: everything before it is finished first, so
  // that the question comes where it would one by one.
  // Until a file has been restored, one goes at a time: damaged data in
  // the first one may yet mean a wrong password, and then nothing at all
  // is written.
  if (unterwegs_.contains(ziel) || kontext_.summen().kopiert == 0) {
    if (auto ende = abarbeiten(0)) return ende;
  }
  // Whatever the mode: a part file a killed run left beside the file goes
  // (none of this run's is on its way to it now).
  plattform::alte_teildatei_entfernen(ziel);
  if (plattform::metadaten(ziel, false)) {
    if (auto ende = abarbeiten(0)) return ende;
    if (auto ende = melden(name_text)) return ende;
    gemeldet = true;
    const Entscheidung d = ueberschreiben_entscheiden(modus_, ziel, false, kontext_);
    if (d == Entscheidung::abbrechen) return Laufausgang{std::nullopt, true};
    if (d == Entscheidung::behalten) {
      kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
      return std::nullopt;
    }
  }

  Eintragsauftrag auftrag{index, archive_entry_pathname(e), ziel, std::nullopt};
  if (roh) auftrag.dos = std::make_pair(roh->dos_datum, roh->dos_zeit);
  auto zukunft = std::make_shared<std::future<Entpackt>>(
      arbeiter_.auftrag([pool = pool_, auftrag = std::move(auftrag)] { return entpacken(*pool, auftrag); }));
  unterwegs_.insert(ziel);
  offen_.push_back({name_text, gemeldet, [this, zukunft, ziel, quelle]() -> std::optional<Laufausgang> {
                      Entpackt x = zukunft->get();
                      unterwegs_.erase(ziel);
                      if (x.fehler) return fehlschlag(*x.fehler, quelle);
                      // Only while the part file's name still leads to the file written here.
                      if (auto r = x.teil->einsetzen(ziel); !r) {
                        x.teil.reset();
                        return fehlschlag({Lesefehler::Art::daten, r.error(), {}}, quelle);
                      }
                      kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, x.geschrieben, std::nullopt);
                      bytes_fertig_ += x.geschrieben;
                      return std::nullopt;
                    }});
  return std::nullopt;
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
