// The windows dialect: drive letters, UNC paths, '\' as separator and
// comparison in Unicode lower case. Every test of a drive letter or of a
// separator looks at single ASCII bytes, which in UTF-8 are always whole
// characters and never part of a longer one.

#include <algorithm>

#include "korvane/pfad.hpp"
#include "korvane/text.hpp"
#include "pfad/gemeinsam.hpp"

namespace korvane::pfad::windows {
namespace {

bool ist_laufwerksbuchstabe(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Begins with a drive letter and ':'.
bool mit_laufwerk(std::string_view t) { return t.size() >= 2 && ist_laufwerksbuchstabe(t[0]) && t[1] == ':'; }

// The byte length of the first `anzahl` characters of `t` (or all of it).
std::size_t laenge_der_ersten(std::string_view t, std::size_t anzahl) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < anzahl && pos < t.size(); ++i) text::naechstes_zeichen(t, pos);
  return pos;
}

const gemeinsam::Dialekt dialekt{trenner, &normalisieren, &ist_absolut, &vergleichsform, &ablagename};

}  // namespace

std::string normalisieren(std::string_view eingabe) {
  std::string s(text::trimmen(eingabe));
  std::ranges::replace(s, '/', trenner);
  s.resize(gemeinsam::ohne_endzeichen(s, trenner).size());
  // A drive root keeps (or gets) its separator: "C:" and "C:\\" become "C:\".
  if (s.size() == 2 && mit_laufwerk(s)) s += trenner;
  return s;
}

bool ist_absolut(std::string_view t) {
  if (t.size() >= 3 && mit_laufwerk(t) && t[2] == trenner) return true;
  if (!t.starts_with("\\\\")) return false;
  const std::size_t server_ende = t.find(trenner, 2);
  if (server_ende == std::string_view::npos || server_ende == 2) return false;
  std::size_t freigabe_ende = t.find(trenner, server_ende + 1);
  if (freigabe_ende == std::string_view::npos) freigabe_ende = t.size();
  return freigabe_ende > server_ende + 1;
}

std::string vergleichsform(std::string_view t) { return gemeinsam::klein_bytetreu(t); }

bool liegt_unter(std::string_view pfad, std::string_view basis) { return gemeinsam::liegt_unter(pfad, basis, trenner); }

bool hat_punktbestandteil(std::string_view pfad) { return gemeinsam::hat_punktbestandteil(pfad, trenner); }

std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen) {
  return gemeinsam::quellen_bereinigen(quellen, dialekt);
}

std::string ablagename(std::string_view pfad, Ablage ablage) {
  if (ablage == Ablage::ordnername) {
    const std::string_view t = gemeinsam::ohne_endzeichen(pfad, trenner);
    if (t.size() == 2 && mit_laufwerk(t)) return std::string(t.substr(0, 1));
    const std::size_t letzter = t.rfind(trenner);
    return std::string(letzter == std::string_view::npos ? t : t.substr(letzter + 1));
  }
  if (pfad.starts_with("\\\\")) return "UNC\\" + std::string(gemeinsam::ohne_endzeichen(pfad.substr(2), trenner));
  // The drive letter, then the rest after "C:" without its leading separators.
  std::string name(pfad.substr(0, laenge_der_ersten(pfad, 1)));
  std::string_view rest = pfad.substr(laenge_der_ersten(pfad, 2));
  while (!rest.empty() && rest.front() == trenner) rest.remove_prefix(1);
  if (!rest.empty()) {
    name += trenner;
    name += rest;
  }
  return name;
}

std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen) {
  return gemeinsam::doppelter_ordnername(quellen, dialekt);
}

std::string archiv_dateiname(std::string_view name) { return gemeinsam::archiv_dateiname(name); }

std::vector<Archivordner> archivordner_zuordnen(const std::vector<std::string>& quellen, Ablage ablage) {
  std::vector<Archivordner> paare;
  paare.reserve(quellen.size());
  for (const std::string& quelle : quellen) {
    std::string ordner = ablagename(quelle, ablage);
    std::ranges::replace(ordner, trenner, '/');
    paare.emplace_back(quelle, std::move(ordner));
  }
  return paare;
}

std::vector<std::string> ablage_bestandteile(std::string_view name) { return gemeinsam::bestandteile(name, trenner); }

}  // namespace korvane::pfad::windows
