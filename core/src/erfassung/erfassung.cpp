// The source scan: one walk over the cleaned sources.

#include "korvane/erfassung/erfassung.hpp"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "erfassung/muster.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/helfergruppe.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Eintragsart;
using plattform::Ordnereintrag;

// `basis` joined with one name, built in one allocation; paths stay native
// strings until an entry of the result needs its Pfad.
std::string verbinden(std::string_view basis, std::string_view name) {
  std::string s;
  const bool trenner = basis.empty() || basis.back() != pfad::trenner;
  s.reserve(basis.size() + (trenner ? 1 : 0) + name.size());
  s.append(basis);
  if (trenner && !basis.empty()) s += pfad::trenner;
  s.append(name);
  return s;
}

// The filter's patterns in the matcher's form.
class Filter {
 public:
  explicit Filter(const std::vector<std::string>& filter) {
    muster_.reserve(filter.size());
    for (const std::string& m : filter) {
      std::u32string z;
      erfassung_intern::vergleichszeichen(m, z);
      muster_.push_back(std::move(z));
    }
  }

  // Whether it takes a file of this name (tested as lossy text).
  bool nimmt(std::string_view name) {
    if (muster_.empty()) return true;
    erfassung_intern::vergleichszeichen(name, name_);
    return std::ranges::any_of(muster_, [&](const std::u32string& m) { return erfassung_intern::passt(m, name_); });
  }

 private:
  std::vector<std::u32string> muster_;
  std::u32string name_;  // reused for every file name
};

using Liste = std::expected<std::vector<Ordnereintrag>, plattform::OsFehler>;

Liste auflisten(const std::string& ordner) { return plattform::ordner_sortiert_auflisten(Pfad(ordner)); }

// Listings made ahead of the walk by a few helper threads, so that the walk
// rarely waits for the file system. The walk still takes each listing when
// it enters the folder and in its own order; a helper only lists earlier.
// Helpers take the subfolders of the innermost folder on the walk's stack
// first, which is the order the walk will enter them in, and no more than
// FENSTER listings wait made and not yet taken, so that a wide tree does not
// pile them up in memory. A listing a helper could not make (out of memory)
// is made again by the walk, which then fails as it always would.
class Vorlauf {
 public:
  enum class Stand : std::uint8_t { offen, laeuft, fertig, gescheitert };

  struct Vorlage {
    explicit Vorlage(std::string q) : quelle(std::move(q)) {}
    std::string quelle;  // the subfolder's path
    Stand stand = Stand::offen;
    Liste liste;
  };

  // The subfolders of one folder on the walk's stack, in walk order.
  struct Vorschau {
    std::vector<Vorlage> ordner;
    std::size_t vergeben = 0;  // [0, vergeben) are taken by a helper or by the walk
  };

  static constexpr std::size_t HELFER = 4;
  static constexpr std::size_t FENSTER = 64;

  // None when not one helper could be started.
  static std::unique_ptr<Vorlauf> starten() {
    std::unique_ptr<Vorlauf> v;
    try {
      v = std::make_unique<Vorlauf>();
    } catch (...) {
      return nullptr;
    }
    if (v->helfer_.starten(HELFER, [p = v.get()] { p->arbeiten(); }) == 0) return nullptr;
    return v;
  }

  Vorlauf() = default;
  Vorlauf(const Vorlauf&) = delete;
  Vorlauf& operator=(const Vorlauf&) = delete;

  // Offers a folder's subfolders to the helpers. `v` stays where it is until
  // the walk took all of them.
  void anbieten(Vorschau& v) {
    std::unique_lock l(helfer_.sperre());
    offene_.push_back(&v);
    const bool wecken = helfer_.wartet_einer() && ausstehend_ < FENSTER;
    l.unlock();
    if (wecken) helfer_.einen_wecken();
  }

  // The listing of subfolder `i` of `v`; the walk asks for them in order.
  Liste nehmen(Vorschau& v, std::size_t i) {
    Vorlage& o = v.ordner[i];
    std::unique_lock l(helfer_.sperre());
    if (o.stand == Stand::offen) {
      // No helper got to it yet: the walk lists it itself, and no helper will.
      v.vergeben = i + 1;
      if (v.vergeben == v.ordner.size()) std::erase(offene_, &v);
      l.unlock();
      return auflisten(o.quelle);
    }
    fertig_.wait(l, [&] { return o.stand == Stand::fertig || o.stand == Stand::gescheitert; });
    --ausstehend_;
    // Helpers that stopped at a full window are woken once half of it is
    // free again, not for every listing taken.
    const bool wecken = helfer_.wartet_einer() && ausstehend_ == FENSTER / 2 && !offene_.empty();
    const bool gemacht = o.stand == Stand::fertig;
    l.unlock();
    if (wecken) helfer_.einen_wecken();
    if (!gemacht) return auflisten(o.quelle);
    return std::move(o.liste);
  }

 private:
  bool arbeit_da() const { return !offene_.empty() && ausstehend_ < FENSTER; }

  void arbeiten() {
    std::unique_lock l(helfer_.sperre());
    for (;;) {
      if (!helfer_.warten(l, [&] { return arbeit_da(); })) return;
      Vorschau& v = *offene_.back();
      Vorlage& o = v.ordner[v.vergeben++];
      if (v.vergeben == v.ordner.size()) offene_.pop_back();
      o.stand = Stand::laeuft;
      ++ausstehend_;
      // More to list: one more helper joins in (a woken helper wakes the next).
      const bool weiter = helfer_.wartet_einer() && arbeit_da();
      l.unlock();
      if (weiter) helfer_.einen_wecken();
      std::optional<Liste> liste;
      try {
        liste.emplace(auflisten(o.quelle));
      } catch (...) {
        // Left to the walk.
      }
      l.lock();
      if (liste) {
        o.liste = std::move(*liste);
        o.stand = Stand::fertig;
      } else {
        o.stand = Stand::gescheitert;
      }
      fertig_.notify_one();
    }
  }

  std::condition_variable fertig_;  // the walk waits for a listing
  std::vector<Vorschau*> offene_;   // with subfolders nobody took yet; innermost last
  std::size_t ausstehend_ = 0;      // taken by helpers, not yet by the walk
  // Last: its helpers end before what they use goes. They wait in it for
  // subfolders to list, and its lock guards everything above.
  plattform::Helfergruppe helfer_;
};

class Scan {
 public:
  Scan(const std::vector<std::string>& filter, bool leere_ordner) : filter_(filter), leere_ordner_(leere_ordner) {}

  Erfassung& ergebnis() { return e_; }

  // Walks a folder and everything below it into the result. Returns whether
  // the folder was recorded in `ordner`. The walk keeps its own stack, so the
  // depth of a tree is bounded by memory, not by the C++ stack; the order of
  // the results is that of visiting each folder's sorted entries in turn
  // (files in pre-order, folders after their content).
  bool ordner_erfassen(std::string quelle, std::string ziel, std::uint32_t rechte, bool& vollstaendig) {
    stapel_.clear();
    Liste liste = auflisten(quelle);
    if (auto fertig = betreten(std::move(quelle), std::move(ziel), rechte, std::move(liste), vollstaendig))
      return *fertig;
    bool wurzel_erfasst = false;
    while (!stapel_.empty()) {
      Rahmen& r = stapel_.back();
      if (r.naechster == r.eintraege.size()) {
        const bool erfasst = r.inhalt;
        if (erfasst) ordner_aufnehmen(std::move(r.ziel), r.rechte);
        stapel_.pop_back();
        if (stapel_.empty()) wurzel_erfasst = erfasst;
        else if (erfasst) stapel_.back().inhalt = true;
        continue;
      }
      const Ordnereintrag& eintrag = r.eintraege[r.naechster++];
      switch (eintrag.meta.art) {
        case Eintragsart::verknuepfung:
        case Eintragsart::sonstiges:
          e_.probleme.push_back({Problemart::verknuepfung, text::verlustbehaftet(verbinden(r.quelle, eintrag.name))});
          break;
        case Eintragsart::ordner: {
          const std::size_t eltern = stapel_.size() - 1;
          std::string z = verbinden(r.ziel, eintrag.name);
          std::string q;
          Liste unter;
          if (r.vorschau) {
            const std::size_t i = r.naechster_ordner++;
            unter = vorlauf_->nehmen(*r.vorschau, i);
            q = std::move(r.vorschau->ordner[i].quelle);
          } else {
            q = verbinden(r.quelle, eintrag.name);
            unter = auflisten(q);
          }
          // `r` is not used past this point: entering may grow the stack.
          if (auto fertig = betreten(std::move(q), std::move(z), eintrag.meta.rechte, std::move(unter), vollstaendig);
              fertig && *fertig)
            stapel_[eltern].inhalt = true;
          break;
        }
        case Eintragsart::datei:
          if (filter_.nimmt(eintrag.name)) {
            datei_aufnehmen({verbinden(r.quelle, eintrag.name), verbinden(r.ziel, eintrag.name), eintrag.meta.groesse,
                             eintrag.meta.geaendert, eintrag.meta.rechte});
            r.inhalt = true;
          }
          break;
      }
    }
    return wurzel_erfasst;
  }

  void datei_aufnehmen(ErfassteDatei d) {
    e_.zaehler.dateien += 1;
    e_.zaehler.bytes += d.groesse;
    if (dateistuecke_.empty() || dateistuecke_.back().size() == dateistuecke_.back().capacity()) {
      dateistuecke_.emplace_back().reserve(
          static_cast<std::size_t>(std::clamp<std::uint64_t>(e_.zaehler.dateien, 16, DATEISTUECK)));
    }
    dateistuecke_.back().push_back(std::move(d));
  }

  // The files into `dateien`, in one piece of memory of exactly their number.
  void dateien_zusammenlegen() {
    std::size_t anzahl = 0;
    for (const auto& s : dateistuecke_) anzahl += s.size();
    e_.dateien.reserve(e_.dateien.size() + anzahl);
    for (auto& s : dateistuecke_) {
      std::ranges::move(s, std::back_inserter(e_.dateien));
      std::vector<ErfassteDatei>().swap(s);
    }
    dateistuecke_.clear();
  }

 private:
  struct Rahmen {
    std::string quelle;  // the folder's path
    std::string ziel;    // its place below the target root
    std::uint32_t rechte = 0;  // its permission bits
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
    bool inhalt = false;  // something below it was taken or recorded
    // Its subfolders as offered to the helpers (none without helpers), and
    // how many of them the walk entered.
    std::unique_ptr<Vorlauf::Vorschau> vorschau;
    std::size_t naechster_ordner = 0;
  };

  // Counts a folder and takes its listing. A folder that needs no further
  // visit has its answer at once (unlistable or without entries); else it
  // goes on the stack.
  std::optional<bool> betreten(std::string quelle, std::string ziel, std::uint32_t rechte, Liste liste,
                               bool& vollstaendig) {
    e_.zaehler.ordner += 1;
    if (!liste) {
      vollstaendig = false;
      e_.probleme.push_back({Problemart::kein_zugriff, text::verlustbehaftet(quelle)});
      return false;
    }
    if (liste->empty()) {
      if (!leere_ordner_) return false;
      e_.leere_ordner.emplace_back(ziel);
      ordner_aufnehmen(std::move(ziel), rechte);
      return true;
    }
    Rahmen& r = stapel_.emplace_back();
    r.quelle = std::move(quelle);
    r.ziel = std::move(ziel);
    r.rechte = rechte;
    r.eintraege = std::move(*liste);
    vorschau_anlegen(r);
    return std::nullopt;
  }

  void ordner_aufnehmen(std::string ziel, std::uint32_t rechte) {
    e_.ordner.emplace_back(std::move(ziel));
    e_.ordnerrechte.push_back(rechte);
  }

  // Offers the subfolders of a folder just entered to the helpers, starting
  // them with the first folder that has any.
  void vorschau_anlegen(Rahmen& r) {
    const auto anzahl = std::ranges::count(r.eintraege, Eintragsart::ordner,
                                           [](const Ordnereintrag& e) { return e.meta.art; });
    if (anzahl == 0) return;
    if (!vorlauf_) {
      if (vorlauf_versucht_) return;
      vorlauf_versucht_ = true;
      vorlauf_ = Vorlauf::starten();
      if (!vorlauf_) return;
    }
    auto v = std::make_unique<Vorlauf::Vorschau>();
    v->ordner.reserve(static_cast<std::size_t>(anzahl));
    for (const Ordnereintrag& e : r.eintraege)
      if (e.meta.art == Eintragsart::ordner) v->ordner.emplace_back(verbinden(r.quelle, e.name));
    r.vorschau = std::move(v);
    vorlauf_->anbieten(*r.vorschau);
  }

  // The files are gathered in pieces and put together once at the end: a
  // list that grows as it goes is copied again and again, each time into
  // memory never touched before, which costs more than the copying.
  static constexpr std::uint64_t DATEISTUECK = 4096;
  std::vector<std::vector<ErfassteDatei>> dateistuecke_;

  Filter filter_;
  bool leere_ordner_;
  std::vector<Rahmen> stapel_;
  Erfassung e_;
  bool vorlauf_versucht_ = false;
  // Declared last, so that its helpers stop before the stack they read goes.
  std::unique_ptr<Vorlauf> vorlauf_;
};

// The source's place in the target as a relative path of its components.
std::string ziel_von(const std::string& quelle, Ablage ablage) {
  std::string ziel;
  for (const std::string& teil : pfad::ablage_bestandteile(pfad::ablagename(quelle, ablage))) {
    if (!ziel.empty()) ziel += pfad::trenner;
    ziel += teil;
  }
  return ziel;
}

}  // namespace

Erfassung quellen_erfassen(const std::vector<std::string>& quellen, const std::vector<std::string>& filter,
                           bool leere_ordner, Ablage ablage) {
  Scan scan(filter, leere_ordner);
  Erfassung& e = scan.ergebnis();
  for (const std::string& quelle : quellen) {
    std::string ziel = ziel_von(quelle, ablage);
    const auto meta = plattform::metadaten(Pfad(quelle), false);
    if (!meta) {
      e.probleme.push_back({Problemart::quelle_fehlt, quelle});
      continue;
    }
    switch (meta->art) {
      case Eintragsart::verknuepfung:
      case Eintragsart::sonstiges:
        e.probleme.push_back({Problemart::verknuepfung, quelle});
        break;
      case Eintragsart::ordner: {
        bool vollstaendig = true;
        scan.ordner_erfassen(quelle, ziel, meta->rechte, vollstaendig);
        e.quellen.push_back({Pfad(quelle), Pfad(std::move(ziel)), true, vollstaendig});
        break;
      }
      case Eintragsart::datei:
        // A file chosen by name is taken whatever the filter says.
        scan.datei_aufnehmen({quelle, ziel, meta->groesse, meta->geaendert, meta->rechte});
        e.quellen.push_back({Pfad(quelle), Pfad(std::move(ziel)), false, true});
        break;
    }
  }
  scan.dateien_zusammenlegen();
  // The lists live through the whole copy phase: give back what growing left over.
  e.dateien.shrink_to_fit();
  e.ordner.shrink_to_fit();
  e.ordnerrechte.shrink_to_fit();
  e.leere_ordner.shrink_to_fit();
  return std::move(e);
}

Dateiergebnis problem_ergebnis(Problemart art) {
  return art == Problemart::verknuepfung ? Dateiergebnis::ausgelassen : Dateiergebnis::fehler;
}

Meldung problem_meldung(Problemart art) {
  switch (art) {
    case Problemart::quelle_fehlt: return Meldung::neu("datei.quelle_fehlt");
    case Problemart::verknuepfung: return Meldung::neu("datei.verknuepfung");
    case Problemart::kein_zugriff: return Meldung::neu("datei.kein_zugriff");
  }
  return Meldung::neu("datei.fehler_unbekannt");
}

}  // namespace korvane
