// The source scan: one walk over the cleaned sources.

#include "korvane/erfassung/erfassung.hpp"

#include <algorithm>
#include <utility>

#include "erfassung/muster.hpp"
#include "korvane/pfad.hpp"
#include "korvane/plattform/dateien.hpp"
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

class Scan {
 public:
  Scan(const std::vector<std::string>& filter, bool leere_ordner) : leere_ordner_(leere_ordner) {
    muster_.reserve(filter.size());
    for (const std::string& m : filter) {
      std::u32string z;
      erfassung_intern::vergleichszeichen(m, z);
      muster_.push_back(std::move(z));
    }
  }

  Erfassung& ergebnis() { return e_; }

  // Walks a folder and everything below it into the result. Returns whether
  // the folder was recorded in `ordner`. The walk keeps its own stack, so the
  // depth of a tree is bounded by memory, not by the C++ stack; the order of
  // the results is that of visiting each folder's sorted entries in turn
  // (files in pre-order, folders after their content).
  bool ordner_erfassen(std::string quelle, std::string ziel, bool& vollstaendig) {
    stapel_.clear();
    if (auto fertig = betreten(std::move(quelle), std::move(ziel), vollstaendig)) return *fertig;
    bool wurzel_erfasst = false;
    while (!stapel_.empty()) {
      Rahmen& r = stapel_.back();
      if (r.naechster == r.eintraege.size()) {
        const bool erfasst = r.inhalt;
        if (erfasst) e_.ordner.emplace_back(std::move(r.ziel));
        stapel_.pop_back();
        if (stapel_.empty()) wurzel_erfasst = erfasst;
        else if (erfasst) stapel_.back().inhalt = true;
        continue;
      }
      Ordnereintrag& eintrag = r.eintraege[r.naechster++];
      switch (eintrag.meta.art) {
        case Eintragsart::verknuepfung:
        case Eintragsart::sonstiges:
          e_.probleme.push_back({Problemart::verknuepfung, text::verlustbehaftet(verbinden(r.quelle, eintrag.name))});
          break;
        case Eintragsart::ordner: {
          const std::size_t eltern = stapel_.size() - 1;
          std::string q = verbinden(r.quelle, eintrag.name);
          std::string z = verbinden(r.ziel, eintrag.name);
          // `r` is not used past this point: entering may grow the stack.
          if (auto fertig = betreten(std::move(q), std::move(z), vollstaendig); fertig && *fertig)
            stapel_[eltern].inhalt = true;
          break;
        }
        case Eintragsart::datei:
          if (nimmt(eintrag.name)) {
            datei_aufnehmen(verbinden(r.quelle, eintrag.name), verbinden(r.ziel, eintrag.name), eintrag.meta);
            r.inhalt = true;
          }
          break;
      }
    }
    return wurzel_erfasst;
  }

  void datei_aufnehmen(std::string quelle, std::string ziel, const plattform::Metadaten& meta) {
    e_.zaehler.dateien += 1;
    e_.zaehler.bytes += meta.groesse;
    e_.dateien.push_back({std::move(quelle), std::move(ziel), meta.groesse, meta.geaendert});
  }

 private:
  struct Rahmen {
    std::string quelle;  // the folder's path
    std::string ziel;    // its place below the target root
    std::vector<Ordnereintrag> eintraege;
    std::size_t naechster = 0;
    bool inhalt = false;  // something below it was taken or recorded
  };

  // Counts and lists a folder. A folder that needs no further visit has its
  // answer at once (unlistable or without entries); else it goes on the stack.
  std::optional<bool> betreten(std::string quelle, std::string ziel, bool& vollstaendig) {
    e_.zaehler.ordner += 1;
    auto liste = plattform::ordner_auflisten(Pfad(quelle));
    if (!liste) {
      vollstaendig = false;
      e_.probleme.push_back({Problemart::kein_zugriff, text::verlustbehaftet(quelle)});
      return false;
    }
    if (liste->empty()) {
      if (!leere_ordner_) return false;
      e_.leere_ordner.emplace_back(ziel);
      e_.ordner.emplace_back(std::move(ziel));
      return true;
    }
    // Raw name bytes; char_traits<char> compares them unsigned.
    std::ranges::sort(*liste, {}, &Ordnereintrag::name);
    stapel_.push_back({std::move(quelle), std::move(ziel), std::move(*liste)});
    return std::nullopt;
  }

  // Whether the filter takes a file of this name (tested as lossy text).
  bool nimmt(std::string_view name) {
    if (muster_.empty()) return true;
    erfassung_intern::vergleichszeichen(name, name_);
    return std::ranges::any_of(muster_, [&](const std::u32string& m) { return erfassung_intern::passt(m, name_); });
  }

  bool leere_ordner_;
  std::vector<std::u32string> muster_;
  std::u32string name_;  // reused for every file name
  std::vector<Rahmen> stapel_;
  Erfassung e_;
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
        scan.ordner_erfassen(quelle, ziel, vollstaendig);
        e.quellen.push_back({Pfad(quelle), Pfad(std::move(ziel)), true, vollstaendig});
        break;
      }
      case Eintragsart::datei:
        // A file chosen by name is taken whatever the filter says.
        scan.datei_aufnehmen(quelle, ziel, *meta);
        e.quellen.push_back({Pfad(quelle), Pfad(std::move(ziel)), false, true});
        break;
    }
  }
  // The lists live through the whole copy phase: give back what growing left over.
  e.dateien.shrink_to_fit();
  e.ordner.shrink_to_fit();
  e.leere_ordner.shrink_to_fit();
  return std::move(e);
}

}  // namespace korvane
