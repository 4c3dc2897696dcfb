// The backup run of one profile and the check behind `pruefen`.

#include "korvane/sicherung/sicherung.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "korvane/archiv/archiv.hpp"
#include "korvane/fern/fernlauf.hpp"
#include "korvane/fern/zielangaben.hpp"
#include "korvane/kopie/kopie.hpp"
#include "korvane/lauf/rahmen.hpp"
#include "korvane/modell/profilspeicher.hpp"
#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/dateikopie.hpp"
#include "korvane/plattform/helfergruppe.hpp"
#include "korvane/plattform/ordner.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Eintragsart;

// Two last-write times this close count as the same (100-ns ticks): file
// systems keep times at different resolutions (FAT: 2 s).
constexpr Dateizeit ZEITTOLERANZ = 2 * plattform::TICKS_PRO_SEKUNDE;

Meldung mit_pfad(std::string_view schluessel, const std::string& pfad) {
  return Meldung::neu(schluessel).mit("pfad", pfad);
}

// The incremental rule. Only a regular file can be an unchanged copy: a
// folder or a link of the same size and time must never hide a file from
// the backup.
bool ist_unveraendert(const plattform::Metadaten& ziel, const ErfassteDatei& d) {
  if (ziel.art != Eintragsart::datei || ziel.groesse != d.groesse || !d.geaendert) return false;
  const Dateizeit a = *d.geaendert;
  const Dateizeit b = ziel.geaendert;
  return (a > b ? a - b : b - a) <= ZEITTOLERANZ;
}

// A target folder as the copy loop sees it: listed once, when the first of
// its files is looked up, then held open for the lookups of its files and
// for the copies into it.
struct Zielordner {
  explicit Zielordner(std::string r) : relativ(std::move(r)) {}
  std::string relativ;                          // the folder below the root
  std::mutex m;                                 // whoever needs it first lists it
  bool gelistet = false;
  std::optional<plattform::Ordnerblick> offen;  // none: it could not be listed
  bool fehlt = false;                           // it does not exist, so nothing in it does
  // The loop's own: the folder opened after the loop made it (when it was
  // missing at the listing). Helpers never touch it.
  std::optional<plattform::Ordnerblick> angelegt;
};

// The parent folder and the name of a relative target path.
std::pair<std::string_view, std::string_view> teilen(std::string_view relativ) {
  constexpr char TRENNER = Pfad::preferred_separator;
  const auto schnitt = relativ.rfind(TRENNER);
  if (schnitt == std::string_view::npos) return {std::string_view(), relativ};
  return {relativ.substr(0, schnitt), relativ.substr(schnitt + 1)};
}

// Which listing each file of the copy loop is looked up in. Each target
// folder is listed once, when the first of its files comes up. The scan's
// order is depth first, so the open folders form a stack; in deep trees
// only the innermost stay open, and a folder dropped from the stack is
// listed anew when it is needed again.
class Ordnerplan {
 public:
  Ordnerplan() { stapel_.reserve(MAX_OFFENE_ORDNER); }

  // The folder of the file at `relativ` (scan order), and whether it is new.
  std::pair<std::shared_ptr<Zielordner>, bool> ordner_fuer(std::string_view relativ) {
    constexpr char TRENNER = Pfad::preferred_separator;
    const std::string_view eltern = teilen(relativ).first;
    const auto enthaelt = [&](const std::string& vorfahr) {
      return vorfahr.empty() || (eltern.starts_with(vorfahr) &&
                                 (eltern.size() == vorfahr.size() || eltern[vorfahr.size()] == TRENNER));
    };
    while (!stapel_.empty() && !enthaelt(stapel_.back()->relativ)) stapel_.pop_back();
    if (!stapel_.empty() && stapel_.back()->relativ == eltern) return {stapel_.back(), false};
    // Made before the stack changes: running out of memory here leaves it as it was.
    auto neu = std::make_shared<Zielordner>(std::string(eltern));
    if (stapel_.size() >= MAX_OFFENE_ORDNER) stapel_.erase(stapel_.begin());
    stapel_.push_back(neu);
    return {std::move(neu), true};
  }

 private:
  static constexpr std::size_t MAX_OFFENE_ORDNER = 32;
  std::vector<std::shared_ptr<Zielordner>> stapel_;
};

// What the target holds at a file's place: its own metadata (a link is not
// followed), none when nothing is there or it cannot be read. A name the
// folder's listing lacks costs no call, one it has a lookup inside the open
// folder; on a target that folds case (`faltet`), a name the listing lacks
// may still be there in other case, and is looked up as well. The folder is reached from the root without following a link: a
// link (or a file) standing where the folder belongs holds nothing of the
// backup, and the copy replaces it. Safe from several threads at once.
std::optional<plattform::Metadaten> nachsehen(const plattform::Ordner& wurzel, Zielordner& o,
                                              std::string_view relativ, bool faltet) {
  {
    std::lock_guard l(o.m);
    if (!o.gelistet) {
      auto offen = plattform::Ordnerblick::oeffnen(wurzel, Pfad(o.relativ));
      if (offen)
        o.offen = std::move(*offen);
      else
        o.fehlt = offen.error().art() == plattform::Fehlerart::nicht_gefunden || offen.error().ist_kein_ordner();
      o.gelistet = true;
    }
  }
  if (o.fehlt || !o.offen) return std::nullopt;
  const std::string_view name = teilen(relativ).second;
  if (!faltet && !o.offen->enthaelt(name)) return std::nullopt;
  auto meta = o.offen->metadaten(name);
  if (!meta) return std::nullopt;
  return *meta;
}

// The copy loop's lookups in the target, made ahead of it by a few helper
// threads while the loop books and copies: the loop takes the answers in
// scan order, each what the target held a moment before the loop came to
// the file. A file the loop writes cannot change an answer still waiting,
// since every scanned file has a target path of its own; a name in the
// form of a part file is the one exception, and `nehmen` looks it up again
// itself. The folders are planned in scan order (`Ordnerplan`), so each
// file is looked up in the listing it would be looked up in without
// helpers. At most FENSTER files are looked up ahead, and at most
// NEUE_ORDNER folders are opened for them, so memory and open handles stay
// bounded. While they are at it, the helpers ask the system to read ahead
// the small files the loop is going to copy. A helper that fails (out of
// memory) stops and leaves its files to the loop, which looks them up itself.
class Zielsicht {
 public:
  struct Antwort {
    std::shared_ptr<Zielordner> ordner;
    std::optional<plattform::Metadaten> meta;
  };

  // `inkrementell`: files the target already holds unchanged are not read
  // ahead, since the loop will not copy them.
  // `faltet`: the target does not tell case apart.
  Zielsicht(const plattform::Ordner& wurzel, const std::vector<ErfassteDatei>& dateien, bool inkrementell,
            bool faltet)
      : wurzel_(wurzel), dateien_(dateien), inkrementell_(inkrementell), faltet_(faltet) {
    bereit_.reserve(STAPEL);
    // Fewer helpers, or none: the loop looks up what they leave.
    if (dateien.size() >= 2) helfer_.starten(HELFER, [this] { arbeiten(); });
  }

  Zielsicht(const Zielsicht&) = delete;
  Zielsicht& operator=(const Zielsicht&) = delete;

  // The answer for file `i`; the loop asks for each file once, in order.
  Antwort nehmen(std::size_t i) {
    if (naechster_ == bereit_.size()) holen(i);
    Platz& p = bereit_[naechster_++];
    Antwort a{std::move(p.ordner), p.meta};
    // A name in the form of a part file is looked at now: the part file of
    // an earlier file may have come or gone there since the helpers looked.
    const std::string& relativ = dateien_[i].ziel_relativ;
    if (p.stand == Stand::gescheitert || relativ.ends_with(TEILDATEI_ANHANG))
      a.meta = nachsehen(wurzel_, *a.ordner, relativ, faltet_);
    return a;
  }

 private:
  static constexpr std::size_t HELFER = 3;
  static constexpr std::size_t FENSTER = 1024;
  static constexpr std::size_t STUECK = 16;
  static constexpr std::size_t NEUE_ORDNER = 32;
  static constexpr std::size_t STAPEL = 64;
  // Small files are read ahead whole: for them the wait for the disk costs
  // more than the copy. Larger ones the system reads ahead itself.
  static constexpr std::uint64_t VORAUSLESEN_MAX = 128 * 1024;

  enum class Stand : std::uint8_t { laeuft, fertig, gescheitert };
  struct Platz {
    std::shared_ptr<Zielordner> ordner;
    std::optional<plattform::Metadaten> meta;
    Stand stand = Stand::laeuft;
    bool neu = false;  // the file's folder was first planned for it
  };
  struct Stueck {
    std::size_t von = 0;
    std::size_t bis = 0;
  };

  // Moves the answers from file `i` on out of the ring, as many as are
  // ready (at least that of `i`), under one lock: the loop then works
  // through them without touching what the helpers share.
  void holen(std::size_t i) {
    bereit_.clear();
    naechster_ = 0;
    std::unique_lock l(helfer_.sperre());
    if (i >= vergeben_) {
      // No helper got to it yet: the loop looks up a piece itself.
      const Stueck s = vergeben(false);
      l.unlock();
      ausfuehren(s);
      l.lock();
    } else {
      fertig_.wait(l, [&] { return ring_[i % FENSTER].stand != Stand::laeuft; });
    }
    std::size_t j = i;
    for (; j < vergeben_ && j - i < STAPEL; ++j) {
      Platz& p = ring_[j % FENSTER];
      if (p.stand == Stand::laeuft) break;
      if (p.neu) --neue_voraus_;
      bereit_.push_back(std::move(p));
      p = Platz();
    }
    genommen_ = j;
    const bool wecken = helfer_.wartet_einer() && raum_fuer(FENSTER / 2, NEUE_ORDNER / 2);
    l.unlock();
    if (wecken) helfer_.einen_wecken();
  }

  // Whether there is room for `stueck` more files ahead of the loop (or for
  // all that are left) and for one more folder; with the lock held. Helpers go
  // on while a piece fits and sleep when none does; the loop wakes one only
  // when half the window is free again, so that waking does not cost it
  // a system call every few files.
  bool raum_fuer(std::size_t stueck, std::size_t ordner) const {
    const std::size_t rest = dateien_.size() - vergeben_;
    const std::size_t raum = genommen_ + FENSTER - vergeben_;
    return !helfer_.endet() && rest > 0 && raum >= std::min(rest, stueck) && neue_voraus_ < ordner;
  }

  // Plans the next files, up to a piece; with the lock held. A helper stops
  // before a file that would open one folder too many; the loop never does
  // (its own file must be looked up), and it fails as it always would when
  // memory runs out. A helper then leaves the files not yet planned for later.
  Stueck vergeben(bool helfer) {
    Stueck s{vergeben_, vergeben_};
    const std::size_t grenze = std::min({dateien_.size(), genommen_ + FENSTER, vergeben_ + STUECK});
    try {
      while (s.bis < grenze) {
        if (helfer && neue_voraus_ >= NEUE_ORDNER) break;
        auto [ordner, neu] = plan_.ordner_fuer(dateien_[s.bis].ziel_relativ);
        Platz& p = ring_[s.bis % FENSTER];
        p.ordner = std::move(ordner);
        p.neu = neu;
        if (neu) ++neue_voraus_;
        ++s.bis;
      }
    } catch (...) {
      vergeben_ = s.bis;
      if (!helfer) throw;
    }
    vergeben_ = s.bis;
    return s;
  }

  // The lookups of a piece, outside the lock; then the piece is ready.
  // False when one failed (out of memory): the loop looks up the rest itself.
  bool ausfuehren(const Stueck& s) {
    std::size_t i = s.von;
    try {
      for (; i < s.bis; ++i) {
        Platz& p = ring_[i % FENSTER];
        const ErfassteDatei& d = dateien_[i];
        p.meta = nachsehen(wurzel_, *p.ordner, d.ziel_relativ, faltet_);
        if (d.groesse > 0 && d.groesse <= VORAUSLESEN_MAX && !(inkrementell_ && p.meta && ist_unveraendert(*p.meta, d)))
          plattform::vorauslesen(d.quelle, d.groesse);
      }
    } catch (...) {
    }
    {
      std::lock_guard l(helfer_.sperre());
      for (std::size_t j = s.von; j < s.bis; ++j) ring_[j % FENSTER].stand = j < i ? Stand::fertig : Stand::gescheitert;
    }
    fertig_.notify_one();
    return i == s.bis;
  }

  // A helper that fails stops; the others and the loop carry on.
  void arbeiten() {
    try {
      std::unique_lock l(helfer_.sperre());
      for (;;) {
        if (!helfer_.warten(l, [&] { return raum_fuer(STUECK, NEUE_ORDNER); })) return;
        const Stueck s = vergeben(true);
        if (s.bis == s.von) return;  // out of memory planning it
        // More than this piece to do: one more helper joins in.
        const bool weiter = helfer_.wartet_einer() && raum_fuer(STUECK, NEUE_ORDNER);
        l.unlock();
        if (weiter) helfer_.einen_wecken();
        if (!ausfuehren(s)) return;
        l.lock();
      }
    } catch (...) {
    }
  }

  const plattform::Ordner& wurzel_;
  const std::vector<ErfassteDatei>& dateien_;
  const bool inkrementell_;
  const bool faltet_;
  std::condition_variable fertig_;  // the loop waits for a piece
  Ordnerplan plan_;
  std::vector<Platz> ring_ = std::vector<Platz>(FENSTER);  // file i in ring_[i % FENSTER]
  std::size_t vergeben_ = 0;         // files [0, vergeben_) are planned and handed out
  std::size_t genommen_ = 0;         // files [0, genommen_) the loop has taken
  std::size_t neue_voraus_ = 0;      // folders first planned for files not yet taken
  std::vector<Platz> bereit_;        // the loop's own: taken from the ring, not yet used
  std::size_t naechster_ = 0;        // the next of them
  // Last: its helpers end before everything they use. They wait in it for
  // room ahead of the loop, and its lock guards the ring and the counts.
  plattform::Helfergruppe helfer_;
};

// The backup of a profile whose target is a folder: everything between the
// start and the end entry.
class Ordnersicherung {
 public:
  Ordnersicherung(const Profil& profil, const Laufoptionen& optionen, Laufkontext& kontext)
      : profil_(profil), optionen_(optionen), kontext_(kontext) {}

  Laufausgang ausfuehren() {
    if (auto m = vorbereiten()) return fatal(std::move(*m));

    kontext_.fortschritt_senden(Phase::zaehlen, "", 0, 0, 0, 0, true);
    const Erfassung erfassung =
        quellen_erfassen(quellen_, profil_.filter, profil_.leere_ordner, profil_.ziel.ablage);
    for (const auto& p : erfassung.probleme)
      kontext_.datei_buchen(problem_ergebnis(p.art), p.pfad, std::nullopt, problem_meldung(p.art));
    if (erfassung.dateien.empty() && erfassung.ordner.empty()) return fatal(Meldung::neu("fehler.keine_dateien"));
    // A scan can take long: the target may have been unmounted meanwhile,
    // and nothing may go into the folder that is left under its name.
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));

    kontext_.summen().ordner = erfassung.ordner.size();
    modus_ = optionen_.ueberschreiben.value_or(profil_.ueberschreiben);

    // One archive instead of the mirror: no incremental rule, no
    // verification, no deletion in the target.
    if (profil_.komprimieren.aktiv)
      return archiv_packen(profil_, optionen_, erfassung, zielordner_, modus_, kontext_, kennung_);

    if (!ordner_anlegen(erfassung)) return ausgang_;
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));
    if (!dateien_kopieren(erfassung)) return ausgang_;
    // Copies written through folders held open went to the right place only
    // when the root is still the folder the run began with.
    if (!wurzel_unveraendert()) return fatal(mit_pfad("fehler.ziel_verloren", zieltext_));

    kontext_.fortschritt_senden(Phase::kopieren, "", dateien_fertig_, bytes_fertig_, erfassung.zaehler.dateien,
                                erfassung.zaehler.bytes, true);
    // Ctrl-C or SIGTERM after the last file: deletion never starts.
    if (plattform::abbruch_hier().stop_requested()) {
      ausgang_.abgebrochen = true;
      return ausgang_;
    }
    if (profil_.loeschen_im_ziel) {
      // When not one file of the run could be read or written, the sources
      // are most likely what is gone (a drive unmounted during the run): the
      // previous copies are all the user has left, so nothing is deleted.
      const Summen& s = kontext_.summen();
      const bool nichts_gelungen = !erfassung.dateien.empty() && s.kopiert + s.unveraendert + s.vorhanden == 0;
      if (!nichts_gelungen) im_ziel_loeschen(erfassung.quellen, *wurzel_, zielordner_, kontext_);
    }
    return ausgang_;
  }

 private:
  Laufausgang fatal(Meldung m) {
    ausgang_.meldung = std::move(m);
    return ausgang_;
  }

  // Validation, the target folder (asking to create it), the write probe.
  std::optional<Meldung> vorbereiten() {
    auto geprueft = profil_validieren(profil_, optionen_.einstellungen);
    if (!geprueft) return geprueft.error();
    quellen_ = std::move(geprueft->quellen);
    zieltext_ = std::move(geprueft->zielordner);
    zielordner_ = Pfad(zieltext_);

    if (!plattform::ist_ordner(zielordner_)) {
      const Rueckfrage frage{zieltext_, Rueckfrageart::ziel_anlegen, false};
      if (kontext_.beobachter().rueckfrage(frage) != Antwort::ja) return mit_pfad("fehler.ziel_fehlt", zieltext_);
      if (!plattform::ordner_anlegen_alle(zielordner_)) return mit_pfad("fehler.ziel_nicht_beschreibbar", zieltext_);
    }

    const Pfad probe = zielordner_ / fmt::format(".korvane-probe-{}", plattform::prozess_id());
    auto datei = plattform::Datei::oeffnen(probe, plattform::Datei::Modus::neu);
    if (!datei) return mit_pfad("fehler.ziel_nicht_beschreibbar", zieltext_);
    // The probe's name in upper case finds it where the target folds case
    // (FAT, exFAT, SMB shares): one look for the whole run.
    faltet_ = plattform::metadaten(zielordner_ / fmt::format(".KORVANE-PROBE-{}", plattform::prozess_id()), false)
                  .has_value();
    // Whether the target keeps permission bits at all (FAT and exFAT do not):
    // only then are a skipped file's bits brought in line with its source.
    if (datei->rechte_setzen(0640)) {
      const auto probemeta = datei->metadaten();
      rechte_bleiben_ = probemeta && (probemeta->rechte & 07777) == 0640;
    }
    (void)plattform::datei_entfernen(probe);
    (void)datei->schliessen();

    // From here on the root must stay this very folder. Everything below it
    // is reached from this descriptor, never through a link.
    kennung_ = ordnerkennung(zielordner_);
    if (!kennung_) return mit_pfad("fehler.ziel_verloren", zieltext_);
    auto wurzel = plattform::Ordner::oeffnen(zielordner_);
    if (!wurzel) return mit_pfad("fehler.ziel_verloren", zieltext_);
    const auto offen = wurzel->metadaten();
    if (!offen || Ordnerkennung{offen->geraet, offen->knoten} != *kennung_)
      return mit_pfad("fehler.ziel_verloren", zieltext_);
    wurzel_.emplace(std::move(*wurzel));

    if (profil_.komprimieren.aktiv && profil_.komprimieren.passwort_gesetzt && !archivpasswort(profil_, optionen_))
      return passwort_fehlt(profil_);
    return std::nullopt;
  }

  bool wurzel_unveraendert() const { return ordnerkennung(zielordner_) == kennung_; }

  // A fatal message ends the stage (false); any other is booked for `pfad`.
  bool io_fehler(const OsFehler& f, std::string_view pfad) {
    auto fatal = io_fehler_buchen(kontext_, pfad, f, zielordner_, kennung_);
    if (!fatal) return true;
    ausgang_.meldung = std::move(fatal);
    return false;
  }

  // Made from the root's descriptor, never through a link (a link in the
  // way is replaced by a folder) and never the root itself. Each new folder
  // is no more open than its source folder; the list has folders after
  // their content, so it is gone through from its end: a folder is made
  // (with its own bits) before anything inside it.
  bool ordner_anlegen(const Erfassung& erfassung) {
    for (std::size_t i = erfassung.ordner.size(); i-- > 0;) {
      const Pfad relativ(erfassung.ordner[i]);
      const auto rechte =
          i < erfassung.ordnerrechte.size() ? std::optional(erfassung.ordnerrechte[i]) : std::nullopt;
      if (auto a = wurzel_->ordner_anlegen(relativ, rechte);
          !a && !io_fehler(a.error(), (zielordner_ / relativ).native()))
        return false;
    }
    return true;
  }

  // The open target folder of a file. A folder missing at the listing is
  // made now (folders of single-file sources are not among the scanned
  // ones), from the root and without following a link.
  std::expected<const plattform::Ordnerblick*, OsFehler> zielordner_fuer(Zielordner& o) {
    if (o.offen) return &*o.offen;
    if (!o.angelegt) {
      if (auto a = wurzel_->ordner_anlegen(Pfad(o.relativ)); !a) return std::unexpected(a.error());
      auto blick = plattform::Ordnerblick::oeffnen(*wurzel_, Pfad(o.relativ));
      if (!blick) return std::unexpected(blick.error());
      o.angelegt.emplace(std::move(*blick));
    }
    return &*o.angelegt;
  }

  // The source's permission bits for a copy the incremental rule keeps, set
  // inside the folder it was looked up in (a link there is never followed).
  // With `nie` whatever the target holds stays as it is, its bits included.
  std::expected<void, OsFehler> rechte_angleichen(const Zielordner& ordner, const plattform::Metadaten& ziel,
                                                  const ErfassteDatei& d) const {
    if (modus_ == Ueberschreiben::nie || !rechte_bleiben_ || !d.rechte || (ziel.rechte & 07777) == (*d.rechte & 0777) ||
        !ordner.offen)
      return {};
    return ordner.offen->rechte_setzen(std::string(teilen(d.ziel_relativ).second), *d.rechte & 0777);
  }

  // After a progress report went out: the root must still be the folder the
  // run started with (not removed, nothing mounted or unmounted there).
  bool wurzel_pruefen_nach_meldung() {
    if (!kontext_.zuletzt_gemeldet() || wurzel_unveraendert()) return true;
    ausgang_.meldung = mit_pfad("fehler.ziel_verloren", zieltext_);
    return false;
  }

  // False when the stage ended (fatal or cancelled). The folders the
  // target is looked at through are closed when it returns.
  bool dateien_kopieren(const Erfassung& erfassung) {
    const std::uint64_t dateien_gesamt = erfassung.zaehler.dateien;
    const std::uint64_t bytes_gesamt = erfassung.zaehler.bytes;
    Laufbeobachter& beobachter = kontext_.beobachter();
    Zielsicht sicht(*wurzel_, erfassung.dateien, profil_.inkrementell, faltet_);
    for (std::size_t i = 0; i < erfassung.dateien.size(); ++i) {
      const ErfassteDatei& d = erfassung.dateien[i];
      if (beobachter.abbrechen_gewuenscht()) {
        ausgang_.abgebrochen = true;
        return false;
      }
      const std::string_view quelle = d.quelle;
      kontext_.fortschritt_senden(Phase::kopieren, quelle, dateien_fertig_, bytes_fertig_, dateien_gesamt,
                                  bytes_gesamt, false);
      if (!wurzel_pruefen_nach_meldung()) return false;

      dateien_fertig_ += 1;
      bytes_fertig_ += d.groesse;

      const auto [ordner, vorhanden] = sicht.nehmen(i);
      if (vorhanden && profil_.inkrementell && ist_unveraendert(*vorhanden, d)) {
        // The content stays; permission bits changed at the source alone
        // are given to the copy in place.
        if (auto r = rechte_angleichen(*ordner, *vorhanden, d); !r) {
          if (!io_fehler(r.error(), quelle)) return false;
          continue;
        }
        kontext_.datei_buchen(Dateiergebnis::unveraendert, quelle, std::nullopt, std::nullopt);
        continue;
      }
      const Pfad ziel = zielordner_ / d.ziel_relativ;
      if (vorhanden) {
        switch (ueberschreiben_entscheiden(modus_, ziel, false, kontext_)) {
          case Entscheidung::ersetzen: break;
          case Entscheidung::behalten:
            kontext_.datei_buchen(Dateiergebnis::vorhanden, quelle, std::nullopt, std::nullopt);
            continue;
          case Entscheidung::abbrechen: ausgang_.abgebrochen = true; return false;
        }
      }

      if (profil_.pruefen) {
        kontext_.fortschritt_senden(Phase::pruefen, quelle, dateien_fertig_, bytes_fertig_, dateien_gesamt,
                                    bytes_gesamt, false);
        if (!wurzel_pruefen_nach_meldung()) return false;
      }

      auto blick = zielordner_fuer(*ordner);
      if (!blick) {
        if (!io_fehler(blick.error(), quelle)) return false;
        continue;
      }
      auto r = datei_kopieren(d.quelle, d.geaendert, ziel, profil_.pruefen, zielordner_, kennung_, *blick);
      if (r) {
        kontext_.datei_buchen(Dateiergebnis::kopiert, quelle, d.groesse, std::nullopt);
      } else if (auto* m = std::get_if<Meldung>(&r.error())) {
        kontext_.datei_buchen(Dateiergebnis::fehler, quelle, std::nullopt, std::move(*m));
      } else if (!io_fehler(std::get<OsFehler>(r.error()), quelle)) {
        return false;
      }
    }
    return true;
  }

  const Profil& profil_;
  const Laufoptionen& optionen_;
  Laufkontext& kontext_;
  Laufausgang ausgang_;
  std::vector<std::string> quellen_;
  std::string zieltext_;
  Pfad zielordner_;
  std::optional<Ordnerkennung> kennung_;
  std::optional<plattform::Ordner> wurzel_;  // the root, held open
  bool faltet_ = false;                       // the target does not tell case apart
  bool rechte_bleiben_ = false;               // the target keeps permission bits
  Ueberschreiben modus_ = Ueberschreiben::immer;
  std::uint64_t dateien_fertig_ = 0;
  std::uint64_t bytes_fertig_ = 0;
};

// The last-run fields into the profile and its file. The file is read again
// right before writing, so that whatever the graphical program saved during
// the run stays; only the last-run fields of that version change. A file
// that is gone, no regular file or no longer a valid profile is left alone.
void letzten_lauf_eintragen(Profil& profil, const Datenordner& daten, Ergebnis ergebnis) {
  profil.letztes_ergebnis = std::string(name_von(ergebnis));
  const bool mit_zeit = ergebnis == Ergebnis::erfolg || ergebnis == Ergebnis::teilweise;
  if (mit_zeit) profil.letzte_sicherung = zeit_jetzt();
  if (profil.id.empty()) return;

  const Pfad datei = profildatei(daten, profil.id);
  const auto meta = plattform::metadaten(datei, false);
  if (!meta || meta->art != Eintragsart::datei) return;
  const auto inhalt = plattform::datei_lesen(datei);
  if (!inhalt || !text::ist_utf8(*inhalt)) return;
  auto aktuell = profil_aus_json(*inhalt);
  if (!aktuell) return;
  aktuell->id = profil.id;  // the id is the file's stem, whatever the file says
  aktuell->letztes_ergebnis = profil.letztes_ergebnis;
  if (mit_zeit) aktuell->letzte_sicherung = profil.letzte_sicherung;
  (void)profil_speichern(daten, *aktuell);
}

}  // namespace

Laufergebnis sicherung_ausfuehren(Profil& profil, const Laufoptionen& optionen, Laufbeobachter& beobachter) {
  Laufrahmen rahmen(optionen.datenordner, profil, beobachter, Vorgang::sicherung);
  Fernspeicher_ptr verbindung;  // the run's remote backend, kept open for the log copy
  const Laufausgang ausgang = [&] {
    try {
      return profil.ziel.art != "ordner"
                 ? fern_sichern(profil, optionen, rahmen.kontext(), verbindung_merken(speicher_erstellen, verbindung))
                 : Ordnersicherung(profil, optionen, rahmen.kontext()).ausfuehren();
    } catch (...) {
      return ausnahme_als_ausgang();
    }
  }();
  Laufergebnis ergebnis = rahmen.beenden(ausgang);
  letzten_lauf_eintragen(profil, optionen.datenordner, ergebnis.ergebnis);
  protokollkopie_schreiben(profil, optionen, ergebnis);
  fern_protokollkopie(profil, optionen, ergebnis, speicher_erstellen, verbindung.get());
  return ergebnis;
}

std::expected<Zaehler, Meldung> profil_pruefen(const Profil& profil, const Einstellungen& einstellungen) {
  std::vector<std::string> quellen;
  if (profil.ziel.art != "ordner") {
    if (auto z = zielangaben_pruefen(profil.ziel); !z) return std::unexpected(z.error());
    auto q = fernlauf_pruefen(profil);
    if (!q) return std::unexpected(q.error());
    quellen = std::move(*q);
  } else {
    auto g = profil_validieren(profil, einstellungen);
    if (!g) return std::unexpected(g.error());
    if (!plattform::ist_ordner(Pfad(g->zielordner))) return std::unexpected(mit_pfad("fehler.ziel_fehlt", g->zielordner));
    quellen = std::move(g->quellen);
  }
  const Erfassung e = quellen_erfassen(quellen, profil.filter, profil.leere_ordner, profil.ziel.ablage);
  if (e.dateien.empty() && e.ordner.empty()) return std::unexpected(Meldung::neu("fehler.keine_dateien"));
  return e.zaehler;
}

}  // namespace korvane
