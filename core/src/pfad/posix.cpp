// The posix dialect: '/' as the only separator, '\' an ordinary character,
// names compared byte for byte.

#include "korvane/pfad.hpp"
#include "korvane/text.hpp"
#include "pfad/gemeinsam.hpp"

namespace korvane::pfad::posix {
namespace {

// The posix functions handed to the shared rules in gemeinsam.
const gemeinsam::Dialekt dialekt{trenner, &normalisieren, &ist_absolut, &vergleichsform, &ablagename};

}  // namespace

std::string normalisieren(std::string_view eingabe) {
  const std::string_view t = text::trimmen(eingabe);
  std::string s;
  s.reserve(t.size());
  for (char c : t)
    if (c != trenner || s.empty() || s.back() != trenner) s += c;
  if (s.size() > 1 && s.back() == trenner) s.pop_back();
  return s;
}

bool ist_absolut(std::string_view t) { return t.starts_with(trenner); }

// Names are compared byte for byte, so "A" and "a" are different sources.
std::string vergleichsform(std::string_view t) { return std::string(t); }

bool liegt_unter(std::string_view pfad, std::string_view basis) { return gemeinsam::liegt_unter(pfad, basis, trenner); }

bool hat_punktbestandteil(std::string_view pfad) { return gemeinsam::hat_punktbestandteil(pfad, trenner); }

std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen) {
  return gemeinsam::quellen_bereinigen(quellen, dialekt);
}

std::string ablagename(std::string_view pfad, Ablage ablage) {
  const std::string_view t = gemeinsam::ohne_endzeichen(pfad, trenner);
  // The root has no name of its own.
  if (t.empty()) return pfad.empty() ? std::string() : std::string("ROOT");
  // The folder name is the last component: "/a/b/" gives "b". A path without '/' gives itself,
  // because rfind's npos plus one is 0.
  if (ablage == Ablage::ordnername) return std::string(t.substr(t.rfind(trenner) + 1));
  // Otherwise the whole path without its leading separators is used: "/a/b" gives "a/b".
  return std::string(t.substr(t.find_first_not_of(trenner)));
}

std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen) {
  return gemeinsam::doppelter_ordnername(quellen, dialekt);
}

std::string archiv_dateiname(std::string_view name) { return gemeinsam::archiv_dateiname(name); }

std::vector<Archivordner> archivordner_zuordnen(const std::vector<std::string>& quellen, Ablage ablage) {
  std::vector<Archivordner> paare;
  paare.reserve(quellen.size());
  for (const std::string& quelle : quellen) paare.emplace_back(quelle, ablagename(quelle, ablage));
  return paare;
}

// Empty components are dropped.
std::vector<std::string> ablage_bestandteile(std::string_view name) { return gemeinsam::bestandteile(name, trenner); }

}  // namespace korvane::pfad::posix
