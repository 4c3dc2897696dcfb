/*
 * Path rules shared by the posix and windows dialects, each of which passes a Dialekt with its
 * separator and functions. quellen_bereinigen normalises each source, refuses any that is not
 * absolute or has a dot component, drops duplicates by comparison form, drops sources lying under
 * another kept one, and sorts the rest by comparison form. doppelter_ordnername and
 * archiv_dateiname derive names in the target, and bestandteile splits a name into its components.
 */
#include "pfad/gemeinsam.hpp"

#include <algorithm>
#include <utility>

#include "korvane/text.hpp"

namespace korvane::pfad::gemeinsam {

std::string klein_bytetreu(std::string_view text) {
  if (text::ist_utf8(text)) return text::klein(text);
  std::string aus;
  aus.reserve(text.size());
  std::size_t lauf = 0;  // start of the current run of valid UTF-8
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t z = text::naechstes_zeichen(text, pos);
    // A U+FFFD that came from invalid bytes is told apart from a real encoded U+FFFD. Only the
    // invalid bytes are copied raw, after the valid run before them has been lowered. For example,
    // "A\xFFB" becomes "a", "\xFF", "b".
    if (z == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      aus += text::klein(text.substr(lauf, start - lauf));
      aus.append(text.substr(start, pos - start));
      lauf = pos;
    }
  }
  aus += text::klein(text.substr(lauf));
  return aus;
}

std::string_view ohne_endzeichen(std::string_view text, char zeichen) {
  while (!text.empty() && text.back() == zeichen) text.remove_suffix(1);
  return text;
}

bool liegt_unter(std::string_view pfad, std::string_view basis, char trenner) {
  if (pfad == basis) return false;
  // A path is never under itself. A base ending in the separator, such as root "/", covers every
  // longer path that starts with it.
  if (!basis.empty() && basis.back() == trenner) return pfad.starts_with(basis);
  // With '/', "/a/b" is under "/a", but "/ab" is not, because the byte after the base is 'b' and
  // not the separator.
  return pfad.size() > basis.size() && pfad.starts_with(basis) && pfad[basis.size()] == trenner;
}

bool hat_punktbestandteil(std::string_view pfad, char trenner) {
  std::size_t anfang = 0;
  // The `<=` also visits the empty last component after a trailing separator; the loop ends once
  // anfang passes the end.
  while (anfang <= pfad.size()) {
    std::size_t ende = pfad.find(trenner, anfang);
    if (ende == std::string_view::npos) ende = pfad.size();
    const std::string_view teil = pfad.substr(anfang, ende - anfang);
    if (teil == "." || teil == "..") return true;
    anfang = ende + 1;
  }
  return false;
}

std::expected<std::vector<std::string>, Meldung> quellen_bereinigen(const std::vector<std::string>& quellen,
                                                                    const Dialekt& d) {
  struct Quelle {
    std::string vergleich;
    std::string normal;
  };
  std::vector<Quelle> behalten;
  for (const std::string& quelle : quellen) {
    std::string normal = d.normalisieren(quelle);
    // A "." or ".." component would let copies, and deletions in the target,
    // escape the source's place in the target.
    if (!d.ist_absolut(normal) || hat_punktbestandteil(normal, d.trenner))
      return std::unexpected(Meldung::neu("fehler.pfad_nicht_absolut").mit("pfad", std::string(text::trimmen(quelle))));
    std::string vergleich = d.vergleichsform(normal);
    const bool doppelt = std::ranges::any_of(behalten, [&](const Quelle& q) { return q.vergleich == vergleich; });
    // The first spelling of a duplicate is kept, with its normal form.
    if (!doppelt) behalten.push_back({std::move(vergleich), std::move(normal)});
  }

  std::vector<Quelle> oberste;
  for (const Quelle& q : behalten) {
    // Exact duplicates are already gone, so equality, which liegt_unter rejects, cannot drop both
    // copies. For example, "/a", "/a/b", "/c" keeps "/a" and "/c".
    const bool darunter = std::ranges::any_of(behalten, [&](const Quelle& andere) {
      return liegt_unter(q.vergleich, andere.vergleich, d.trenner);
    });
    if (!darunter) oberste.push_back(q);
  }
  // The output is ordered by comparison form, not by input order.
  std::ranges::sort(oberste, {}, &Quelle::vergleich);

  std::vector<std::string> ergebnis;
  ergebnis.reserve(oberste.size());
  for (Quelle& q : oberste) ergebnis.push_back(std::move(q.normal));
  return ergebnis;
}

std::optional<std::string> doppelter_ordnername(const std::vector<std::string>& quellen, const Dialekt& d) {
  std::vector<std::string> gesehen;
  for (const std::string& quelle : quellen) {
    std::string name = d.ablagename(quelle, Ablage::ordnername);
    // Names are compared case-insensitively in both dialects, and the second name is returned as
    // it is spelled.
    std::string vergleich = klein_bytetreu(name);
    if (std::ranges::find(gesehen, vergleich) != gesehen.end()) return name;
    gesehen.push_back(std::move(vergleich));
  }
  return std::nullopt;
}

std::string archiv_dateiname(std::string_view name) {
  std::string aus(name);
  for (char& c : aus)
    if (std::string_view(R"(\/:*?"<>|)").find(c) != std::string_view::npos) c = '_';
  return aus + ".zip";
}

std::vector<std::string> bestandteile(std::string_view text, char trenner) {
  std::vector<std::string> teile;
  std::size_t anfang = 0;
  while (anfang <= text.size()) {
    std::size_t ende = text.find(trenner, anfang);
    if (ende == std::string_view::npos) ende = text.size();
    // Empty components are skipped: "/a//b/" gives {"a", "b"}.
    if (ende > anfang) teile.emplace_back(text.substr(anfang, ende - anfang));
    anfang = ende + 1;
  }
  return teile;
}

}  // namespace korvane::pfad::gemeinsam
