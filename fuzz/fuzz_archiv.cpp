// Restoring a ZIP archive that came from outside: whatever the archive
// holds, the restore writes only below its destination (the --nach folder, or
// the profile's sources), never a link, never set-id bits, leaves no part
// file behind, books what it wrote truthfully, and its run log reads back as
// the entries the observer saw.
//
// Input: two bytes of options, then the archive file.
//   byte 0  bit 0  the profile has a password      bit 1  the run carries one
//           bit 2  ... the wrong one               bit 3  restore below --nach
//           bits 4-5  overwrite mode (immer, nie, fragen, immer)
//           bit 6  layout voller_pfad              bit 7  files exist already
//   byte 1  bits 0-3  answers to questions         bits 4-7  cancel after so many entries

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <map>
#include <set>

#include "hilfe.hpp"
#include "korvane/archiv/archiv.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "korvane/protokoll/protokollschreiber.hpp"

namespace korvane::fuzz {
namespace {

constexpr const char* PASSWORT = "Geheim-123";  // the one the encrypted seeds use

struct Umgebung {
  fs::path wurzel;
  Datenordner daten{fs::path()};
  Einstellungen einstellungen;
  std::optional<Sprache> sprache;
  std::optional<Laufsperre> sperre;
};
Umgebung* U = nullptr;

class Beobachter : public Laufbeobachter {
 public:
  Beobachter(std::uint8_t antworten, int abbrechen_nach) : antworten_(antworten), abbrechen_nach_(abbrechen_nach) {}
  void fortschritt(const Fortschritt& f) override {
    pruefen(utf8_gueltig(f.datei), "a progress report names a file in invalid UTF-8", f.datei);
  }
  Antwort rueckfrage(const Rueckfrage& r) override {
    pruefen(r.art == Rueckfrageart::ueberschreiben && !r.archiv, "a restore asked an unexpected question");
    static constexpr Antwort FOLGE[] = {Antwort::ja, Antwort::nein, Antwort::ja_alle, Antwort::nein_alle};
    const Antwort a = (antworten_ & 0x0F) == 0x0F ? Antwort::abbrechen : FOLGE[(antworten_ + fragen_) % 4];
    ++fragen_;
    return a;
  }
  bool abbrechen_gewuenscht() override { return abbrechen_nach_ > 0 && gefragt_++ >= abbrechen_nach_; }
  void eintrag(const Eintrag& e) override { eintraege.push_back(e); }

  std::vector<Eintrag> eintraege;

 private:
  std::uint8_t antworten_;
  int abbrechen_nach_;
  int fragen_ = 0;
  int gefragt_ = 0;
};

struct Fund {
  fs::path pfad;
  fs::file_type art;
};

std::vector<Fund> baum(const fs::path& ordner) {
  std::vector<Fund> l;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ordner, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    l.push_back({it->path(), it->symlink_status(ec).type()});
  pruefen(!ec, "cannot list the restore's folders", ec.message());
  return l;
}

bool unter(const fs::path& pfad, const fs::path& basis) {
  const std::string p = pfad.string(), b = basis.string();
  return p == b || (p.size() > b.size() && p.starts_with(b) && p[b.size()] == '/');
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace korvane;
  using namespace korvane::fuzz;
  plattform::prozess_vorbereiten();
  ::setenv("TZ", "Europe/Berlin", 1);
  // A few highly compressed bytes must not fill the disk: writes beyond
  // 64 MiB fail (EFBIG) instead of raising SIGXFSZ.
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit grenze{64 << 20, 64 << 20};
  ::setrlimit(RLIMIT_FSIZE, &grenze);

  U = new Umgebung;
  U->wurzel = temp_ordner_anlegen("korvane-fuzz-archiv");
  U->daten = Datenordner(U->wurzel / "daten");
  U->sprache.emplace(Sprache::laden(std::string("en"), std::nullopt, std::nullopt));
  auto sperre = U->daten.lauf_sperren();
  pruefen(sperre.has_value(), "cannot take the run lock of the fuzz data folder");
  U->sperre.emplace(std::move(*sperre));
  std::atexit([] { entfernen(U->wurzel); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* daten, std::size_t groesse) {
  using namespace korvane;
  using namespace korvane::fuzz;
  if (groesse < 2) return 0;
  const std::uint8_t o = daten[0];
  const std::uint8_t o2 = daten[1];
  const std::string_view archiv = als_text(daten + 2, groesse - 2);

  // Deep below the fuzz folder, so that a few ".." too many still land in it.
  const fs::path lauf = U->wurzel / "a" / "b" / "c" / "lauf";
  const fs::path archivordner = lauf / "archiv";
  const fs::path ziel = lauf / "ziel";
  const fs::path wache = lauf / "wache";
  fs::create_directories(archivordner);
  fs::create_directories(ziel);
  fs::create_directories(wache);
  datei_schreiben(archivordner / "Daten.zip", archiv);
  datei_schreiben(wache / "marke", "unberuehrt");

  const bool mit_nach = o & 0x08;
  const std::vector<fs::path> quellen = {ziel / "Daten", ziel / "Bilder", ziel / "einzeln.txt"};
  if (o & 0x80) {
    // Something already in place: a file where an entry may land, and a
    // folder where an entry may want to put a file.
    const fs::path basis = mit_nach ? ziel / "Daten" : quellen[0];
    fs::create_directories(basis / "b.txt");
    datei_schreiben(basis / "a.txt", "schon da");
  }

  Profil profil;
  profil.id = "fuzz";
  profil.name = "Daten";
  for (const auto& q : quellen) profil.quellen.push_back(q.string());
  profil.ziel.pfad = archivordner.string();
  profil.ziel.ablage = (o & 0x40) ? Ablage::voller_pfad : Ablage::ordnername;
  profil.komprimieren.aktiv = true;
  profil.komprimieren.passwort_gesetzt = o & 0x01;

  std::optional<std::string> passwort;
  if (o & 0x02) passwort = (o & 0x04) ? "falsch" : PASSWORT;
  static constexpr Ueberschreiben MODI[] = {Ueberschreiben::immer, Ueberschreiben::nie, Ueberschreiben::fragen,
                                            Ueberschreiben::immer};
  Ueberschreiben modus = MODI[(o >> 4) & 3];
  const std::optional<fs::path> nach = mit_nach ? std::optional<fs::path>(ziel) : std::nullopt;

  const auto bereinigt = pfad::quellen_bereinigen(profil.quellen);
  pruefen(bereinigt.has_value(), "the fuzz profile's sources are refused");

  Beobachter beobachter(o2 & 0x0F, o2 >> 4);
  const Laufoptionen optionen{passwort, std::nullopt, U->daten, U->einstellungen, *U->sprache, *U->sperre,
                              std::nullopt};
  Laufausgang ausgang;
  fs::path protokoll;
  Summen summen;
  try {
    Laufkontext kontext(U->daten, profil.id, beobachter);
    protokoll = kontext.protokoll().pfad();
    ausgang = aus_archiv_wiederherstellen(profil, optionen, *bereinigt, archivordner, nach, modus, kontext);
    summen = kontext.summen();
  } catch (const std::exception& e) {
    verletzt("the restore threw", e.what());
  }

  // Nothing outside the destination; no links, no special files, no set-id
  // bits; no part file that was not itself an entry's destination.
  std::map<std::string, std::uint64_t> geschrieben;  // destination text -> bytes of its last copy
  Summen gezaehlt;
  for (const Eintrag& e : beobachter.eintraege) {
    const auto* d = e.als<Eintrag::Datei>();
    pruefen(d != nullptr, "the restore reported a start or end entry");
    pruefen(utf8_gueltig(d->quelle), "a booked file name is not UTF-8", d->quelle);
    if (d->meldung) pruefen(d->meldung->schluessel.starts_with("datei."), "a per-file message of another kind",
                            d->meldung->schluessel);
    switch (d->ergebnis) {
      case Dateiergebnis::kopiert:
        pruefen(d->bytes.has_value() && !d->meldung, "a restored file booked without size or with a message");
        gezaehlt.kopiert += 1;
        gezaehlt.bytes += *d->bytes;
        geschrieben[d->quelle] = *d->bytes;
        break;
      case Dateiergebnis::vorhanden:
        pruefen(!d->bytes && !d->meldung, "a kept file booked with size or message");
        gezaehlt.vorhanden += 1;
        break;
      case Dateiergebnis::fehler:
        pruefen(!d->bytes && d->meldung.has_value(), "a failed entry booked without message");
        gezaehlt.fehler += 1;
        break;
      case Dateiergebnis::ausgelassen:
        pruefen(!d->bytes && d->meldung.has_value(), "a left-out entry booked without message");
        break;
      case Dateiergebnis::unveraendert:
      case Dateiergebnis::geloescht: verletzt("a restore booked unveraendert or geloescht");
    }
  }
  pruefen(summen.kopiert == gezaehlt.kopiert && summen.bytes == gezaehlt.bytes &&
              summen.vorhanden == gezaehlt.vorhanden && summen.fehler == gezaehlt.fehler &&
              summen.unveraendert == 0 && summen.geloescht == 0,
          "the run's counters do not match its bookings");
  if (ausgang.meldung)
    pruefen(ausgang.meldung->schluessel.starts_with("fehler."), "a fatal message of another kind",
            ausgang.meldung->schluessel);

  const fs::path protokolle = U->daten.protokollordner();
  for (const Fund& f : baum(U->wurzel)) {
    const fs::path& p = f.pfad;
    if (p == archivordner || p == archivordner / "Daten.zip" || p == wache || p == wache / "marke" ||
        unter(lauf, p) || p == U->daten.pfad() || p == U->daten.pfad() / "lauf.sperre" || unter(p, protokolle))
      continue;
    pruefen(unter(p, ziel), "the restore created something outside its destination", p.string());
    if (!mit_nach && p != ziel) {
      bool in_quelle = false;
      for (const auto& q : quellen) in_quelle = in_quelle || unter(p, q);
      pruefen(in_quelle, "the restore created something outside the sources", p.string());
    }
    pruefen(f.art == fs::file_type::regular || f.art == fs::file_type::directory,
            "the restore created a link or a special file", p.string());
    if (f.art == fs::file_type::regular) {
      struct stat st {};
      pruefen(::lstat(p.c_str(), &st) == 0 && (st.st_mode & 07000) == 0, "a restored file has set-id or sticky bits",
              p.string());
      if (p.string().ends_with(TEILDATEI_ANHANG))
        pruefen(geschrieben.contains(p.string()), "the restore left a part file behind", p.string());
    }
  }
  for (const auto& [pfad, bytes] : geschrieben) {
    if (pfad.find("\xEF\xBF\xBD") != std::string::npos) continue;  // lossy text: not the file's name
    std::error_code ec;
    const auto status = fs::symlink_status(pfad, ec);
    pruefen(status.type() == fs::file_type::regular, "a file booked as restored is not there", pfad);
    pruefen(fs::file_size(pfad, ec) == bytes, "a restored file's size differs from its booking", pfad);
  }
  pruefen(datei_lesen(wache / "marke") == "unberuehrt", "the restore changed a file beside its destination");
  pruefen(datei_lesen(archivordner / "Daten.zip") == archiv, "the restore changed the archive");

  // The run log holds what the observer saw.
  if (!protokoll.empty() && fs::exists(protokoll)) {
    auto gelesen = protokoll_lesen(protokoll);
    pruefen(gelesen.has_value(), "the restore's log cannot be read");
    pruefen(gelesen->size() == beobachter.eintraege.size(), "the restore's log holds other entries than reported");
    for (std::size_t i = 0; i < gelesen->size(); ++i)
      pruefen(eintrag_als_zeile((*gelesen)[i]) == eintrag_als_zeile(beobachter.eintraege[i]),
              "a log line differs from the reported entry", eintrag_als_zeile((*gelesen)[i]));
  }

  entfernen(lauf);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(protokolle, ec)) fs::remove(e.path(), ec);
  return 0;
}
