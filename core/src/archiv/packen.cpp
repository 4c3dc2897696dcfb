// Packing the scan into the profile's ZIP archive.

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <memory>
#include <unordered_set>

#include "archiv/arbeiter.hpp"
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

// Files up to this size are read and coded whole by one worker; larger ones
// are read in pieces of this size that the workers deflate.
constexpr std::uint64_t GANZ_BIS = 1 << 20;
// The most files in flight: with whole-file buffers in and out, at most
// 2 x 32 MiB.
constexpr std::size_t FENSTER_MAX = 32;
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

plattform::OsFehler kuerzer() {
  return plattform::OsFehler::eigener(Fehlerart::unbekannt, "the file became shorter while it was read");
}

// A file as a worker has made it ready, or why it has not.
struct Vorbereitet {
  enum class Art : std::uint8_t {
    nicht_offen,  // it could not be opened or read at all: booked, no entry
    gross,        // larger than a whole-file buffer: streamed by the writer
    fertig,       // coded whole
    kodierfehler,
    uebersprungen,  // the packing ended before it came to this file
  } art = Art::uebersprungen;
  std::optional<Meldung> meldung;
  std::uint32_t rechte = 0;
  std::uint64_t groesse = 0;  // the size when it was opened
  std::string kodiert;
  archiv_intern::Eintragsende ende;
  std::optional<archiv_intern::Aesschluessel> schluessel;  // for a streamed file
  std::optional<plattform::OsFehler> lesefehler;
};

// A worker's part for one file: open it (never through a link put in its
// place since the scan), read it whole up to the size it has now, derive
// the entry's key and code it. A file larger than the whole-file buffer is
// only opened far enough to tell; the writer streams it.
Vorbereitet vorbereiten(const std::string& pfad, const std::optional<std::string>& passwort,
                        const std::atomic<bool>& halt) {
  Vorbereitet v;
  if (halt) return v;
  auto datei = Datei::oeffnen(pfad, Datei::Modus::lesen_ohne_link);
  if (!datei) {
    v.art = Vorbereitet::Art::nicht_offen;
    v.meldung = quellfehler(datei.error());
    return v;
  }
  auto meta = datei->metadaten();
  if (!meta) {
    v.art = Vorbereitet::Art::nicht_offen;
    v.meldung = quellfehler(meta.error());
    return v;
  }
  v.rechte = meta->rechte;
  v.groesse = meta->groesse;
  if (passwort) {
    v.schluessel = archiv_intern::Aesschluessel::ableiten(*passwort);
    if (!v.schluessel) {
      v.art = Vorbereitet::Art::kodierfehler;
      return v;
    }
  }
  if (v.groesse > GANZ_BIS) {
    v.art = Vorbereitet::Art::gross;
    return v;
  }
  std::string inhalt(static_cast<std::size_t>(v.groesse), '\0');
  auto n = plattform::lesen_ab(*datei, 0, std::span<char>(inhalt.data(), inhalt.size()));
  if (!n) {
    v.art = Vorbereitet::Art::nicht_offen;
    v.meldung = quellfehler(n.error());
    return v;
  }
  (void)datei->schliessen();
  if (*n < v.groesse) v.lesefehler = kuerzer();
  inhalt.resize(*n);
  v.art = archiv_intern::ganz_kodieren(inhalt, v.schluessel, v.kodiert, v.ende) ? Vorbereitet::Art::fertig
                                                                              : Vorbereitet::Art::kodierfehler;
  return v;
}

// One piece of a streamed file, deflated by a worker.
struct Stueck {
  std::string klar;  // handed back for the next piece
  std::string kodiert;
  std::uint32_t crc = 0;
  std::uint64_t laenge = 0;
  bool ok = false;
};

// Packs on the workers and writes on the calling thread: the files ahead
// are opened, read and coded by the workers (at most a window of entries in
// flight), and the writer appends them, and books them, in scan order. A
// file too large for one buffer is read by the writer in pieces that the
// workers deflate, so that no file is ever held whole.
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
  ~Packer() { *halt_ = true; }  // what is still queued is dropped unread

  Laufausgang packen(const Erfassung& erfassung, const Pfad& archivpfad);

 private:
  Laufausgang scheitern(const plattform::OsFehler& f) {
    return Laufausgang{io_fehler_melden(f, zielordner_, kennung_).meldung, false};
  }
  // Queues the files ahead of `naechste` up to the window.
  void vorausplanen(const Erfassung& erfassung);
  // One file; the error when the archive is lost.
  std::expected<void, plattform::OsFehler> datei_packen(const ErfassteDatei& datei, const std::string& quelle,
                                                        Vorbereitet v);
  // The entry's content streamed in pieces; the read error that cut it short.
  std::expected<std::optional<plattform::OsFehler>, plattform::OsFehler> stroemen(
      const ErfassteDatei& datei, Vorbereitet& v, archiv_intern::Eintragsende& ende);

  const Pfad& zielordner_;
  std::optional<Ordnerkennung> kennung_;
  plattform::Teildatei teil_;  // removed with the packer unless put in place
  Laufkontext& kontext_;
  const std::optional<std::string> passwort_;
  archiv_intern::ZipSchreiber schreiber_;
  std::unordered_set<std::string> namen_;
  std::uint64_t vollstaendig_gepackt_ = 0;
  std::shared_ptr<std::atomic<bool>> halt_ = std::make_shared<std::atomic<bool>>(false);
  std::deque<std::future<Vorbereitet>> voraus_;  // the files from `naechste_ - voraus_.size()` on
  std::size_t geplant_ = 0;                      // files queued so far
  std::size_t fenster_ = 0;
  // Last: its threads end before anything they may still use goes.
  archiv_intern::Arbeiter arbeiter_;
};

void Packer::vorausplanen(const Erfassung& erfassung) {
  while (geplant_ < erfassung.dateien.size() && voraus_.size() < fenster_) {
    const ErfassteDatei& d = erfassung.dateien[geplant_++];
    voraus_.push_back(arbeiter_.auftrag(
        [pfad = d.quelle, passwort = passwort_, halt = halt_] { return vorbereiten(pfad, passwort, *halt); }));
  }
}

std::expected<std::optional<plattform::OsFehler>, plattform::OsFehler> Packer::stroemen(
    const ErfassteDatei& datei, Vorbereitet& v, archiv_intern::Eintragsende& ende) {
  auto quelldatei = Datei::oeffnen(datei.quelle, Datei::Modus::lesen_ohne_link);
  if (!quelldatei) return quelldatei.error();
  std::optional<archiv_intern::Aesstrom> aes;
  std::string kodiert;
  if (v.schluessel) {
    aes.emplace(*v.schluessel);
    aes->kopf(kodiert);
  }
  std::optional<plattform::OsFehler> lesefehler;
  std::deque<std::future<Stueck>> stuecke;
  std::vector<std::pair<std::string, std::string>> frei;
  const std::size_t stuecke_max = std::min<std::size_t>(arbeiter_.anzahl() + 1, 16);
  std::uint64_t gelesen = 0;
  bool gelesen_bis_ende = false;
  const auto anhaengen = [&](std::string_view roh) -> std::expected<void, plattform::OsFehler> {
    const std::size_t ab = kodiert.size();
    kodiert.append(roh);
    if (aes && !aes->verschluesseln(kodiert, ab)) return std::unexpected(kodierfehler());
    ende.komprimiert += roh.size();
    auto r = schreiber_.daten(kodiert);
    kodiert.clear();
    return r;
  };
  for (;;) {
    while (!gelesen_bis_ende && stuecke.size() < stuecke_max) {
      const auto wunsch = static_cast<std::size_t>(std::min<std::uint64_t>(v.groesse - gelesen, GANZ_BIS));
      // Buffers go round instead of being made anew for every piece.
      std::string klar;
      std::string aus;
      if (!frei.empty()) {
        klar = std::move(frei.back().first);
        aus = std::move(frei.back().second);
        frei.pop_back();
      }
      klar.resize(wunsch);
      aus.clear();
      auto n = plattform::lesen_ab(*quelldatei, gelesen, std::span<char>(klar.data(), wunsch));
      if (!n || (*n == 0 && wunsch > 0)) {
        lesefehler = n ? kuerzer() : n.error();
        gelesen_bis_ende = true;
        break;
      }
      klar.resize(*n);
      gelesen += *n;
      if (gelesen >= v.groesse) gelesen_bis_ende = true;
      stuecke.push_back(arbeiter_.auftrag([klar = std::move(klar), aus = std::move(aus)]() mutable {
        Stueck s;
        s.kodiert = std::move(aus);
        s.laenge = klar.size();
        s.crc = archiv_intern::crc32(0, klar);
        s.ok = archiv_intern::stueck_komprimieren(klar, s.kodiert);
        s.klar = std::move(klar);
        return s;
      }));
    }
    if (stuecke.empty()) break;
    Stueck s = stuecke.front().get();
    stuecke.pop_front();
    const auto zurueck = [&] { frei.emplace_back(std::move(s.klar), std::move(s.kodiert)); };
    if (!s.ok) return std::unexpected(kodierfehler());
    ende.crc = archiv_intern::crc32_verbinden(ende.crc, s.crc, s.laenge);
    ende.groesse += s.laenge;
    auto r = anhaengen(s.kodiert);
    zurueck();
    if (!r) return std::unexpected(r.error());
  }
  if (auto r = anhaengen(archiv_intern::DEFLATE_SCHLUSS); !r) return std::unexpected(r.error());
  if (aes) {
    if (!aes->schluss(kodiert)) return std::unexpected(kodierfehler());
    ende.komprimiert += archiv_intern::Aesstrom::ZUSATZ;
    if (auto r = schreiber_.daten(kodiert); !r) return std::unexpected(r.error());
  }
  return lesefehler;
}

std::expected<void, plattform::OsFehler> Packer::datei_packen(const ErfassteDatei& datei,
                                                              const std::string& quelle, Vorbereitet v) {
  const auto [name, utf8] = eintragsname_roh(datei.ziel_relativ);
  // An empty name, or one given out before, never makes an entry.
  if (name.empty() || !namen_.insert(name).second) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          Meldung::neu("datei.archiv_pfad_unzulaessig"));
    return {};
  }
  if (v.art == Vorbereitet::Art::nicht_offen) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(v.meldung));
    return {};
  }
  if (v.art != Vorbereitet::Art::fertig && v.art != Vorbereitet::Art::gross)
    return std::unexpected(kodierfehler());

  archiv_intern::Eintragskopf kopf;
  kopf.name = name;
  kopf.utf8 = utf8;
  kopf.zeit = dos_zeit(datei.geaendert);
  kopf.unix_modus = 0100000 | (v.rechte & 0777);
  kopf.zip64 = std::max(datei.groesse, v.groesse) > archiv_intern::GROESSE_OHNE_ZIP64;
  kopf.verschluesselt = passwort_.has_value();
  kopf.aes_version = v.groesse < AE2_UNTER ? 2 : 1;
  if (auto r = schreiber_.beginnen(kopf); !r) return r;

  archiv_intern::Eintragsende ende;
  std::optional<plattform::OsFehler> lesefehler;
  if (v.art == Vorbereitet::Art::fertig) {
    ende = v.ende;
    lesefehler = std::move(v.lesefehler);
    if (auto r = schreiber_.daten(v.kodiert); !r) return r;
  } else {
    auto r = stroemen(datei, v, ende);
    if (!r) return std::unexpected(r.error());
    lesefehler = std::move(*r);
  }
  if (auto r = schreiber_.beenden(ende); !r) return r;

  // A file that could not be read to its end has an entry of the bytes
  // read, with their true size and checksum; it is booked as failed.
  if (lesefehler) {
    kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt,
                          io_fehler_melden(*lesefehler, zielordner_, kennung_).meldung);
  } else {
    kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, v.groesse, std::nullopt);
    ++vollstaendig_gepackt_;
  }
  return {};
}

Laufausgang Packer::packen(const Erfassung& erfassung, const Pfad& archivpfad) {
  fenster_ = std::min<std::size_t>(4 * arbeiter_.anzahl(), FENSTER_MAX);
  vorausplanen(erfassung);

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
    Vorbereitet v = voraus_.front().get();
    voraus_.pop_front();
    vorausplanen(erfassung);
    if (auto r = datei_packen(datei, quelle, std::move(v)); !r) return scheitern(r.error());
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
