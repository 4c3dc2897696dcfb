#include "korvane/protokoll/protokollschreiber.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "korvane/plattform/zeit.hpp"
#include "korvane/text.hpp"

namespace korvane {
namespace {

using plattform::Datei;

std::string stempel(std::int64_t unix_sekunden) {
  const auto l = plattform::lokalzeit(unix_sekunden);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", l.jahr, l.monat, l.tag, l.stunde, l.minute,
                     l.sekunde);
}

bool existiert_schon(const plattform::OsFehler& f) {
  return f.code == static_cast<int>(std::errc::file_exists);
}

}  // namespace

Protokollschreiber Protokollschreiber::anlegen(const Datenordner& daten,
                                               std::string_view profil_id) {
  return anlegen(daten, profil_id, plattform::jetzt_unix_sekunden());
}

Protokollschreiber Protokollschreiber::anlegen(const Datenordner& daten,
                                               std::string_view profil_id,
                                               std::int64_t unix_sekunden) {
  try {
    const Pfad ordner = daten.protokollordner();
    // A failure here shows when the file is created.
    (void)plattform::ordner_anlegen_alle(ordner);
    const std::string vorn = stempel(unix_sekunden);
    const std::string hinten =
        fmt::format("_{}.jsonl", profil_id.empty() ? std::string_view("ohne-id") : profil_id);

    // The file is always created new (O_EXCL, never through a link): a name
    // that is taken by anything, also by a dangling link or by a log another
    // process created a moment ago, moves on to the next counter.
    Pfad kandidat = ordner / (vorn + hinten);
    for (std::uint64_t n = 2;; ++n) {
      auto datei = Datei::oeffnen(kandidat, Datei::Modus::exklusiv);
      if (datei) return Protokollschreiber(std::move(*datei), kandidat);
      if (!existiert_schon(datei.error()) || n > std::numeric_limits<std::uint32_t>::max())
        return Protokollschreiber(Datei(), kandidat);
      kandidat = ordner / fmt::format("{}-{}{}", vorn, n, hinten);
    }
  } catch (...) {
    return Protokollschreiber(Datei(), Pfad());
  }
}

void Protokollschreiber::schreiben(const Eintrag& eintrag) {
  if (!datei_.offen()) return;
  try {
    std::string zeile = eintrag_als_zeile(eintrag);
    if (zeile.empty()) return;
    // Line and line feed in one write: a crash never leaves a line without
    // its end that the next entry would then spoil.
    zeile.push_back('\n');
    (void)datei_.schreiben(zeile);
  } catch (...) {
    // Out of memory: the entry is lost, the run goes on.
  }
}

std::expected<std::vector<Eintrag>, plattform::OsFehler> protokoll_lesen(const Pfad& pfad) {
  auto datei = Datei::oeffnen(pfad, Datei::Modus::lesen);
  if (!datei) return std::unexpected(datei.error());
  return eintraege_lesen(*datei);
}

std::expected<void, plattform::OsFehler> protokoll_durchgehen(const Pfad& pfad, const Eintragsziel& ziel) {
  auto datei = Datei::oeffnen(pfad, Datei::Modus::lesen);
  if (!datei) return std::unexpected(datei.error());
  eintraege_durchgehen([&datei](std::span<char> puffer) { return datei->lesen(puffer); }, ziel);
  return {};
}

std::vector<Eintrag> eintraege_lesen(plattform::Datei& datei) {
  return eintraege_lesen([&datei](std::span<char> puffer) { return datei.lesen(puffer); });
}

std::vector<Eintrag> eintraege_lesen(const Lesequelle& quelle) {
  std::vector<Eintrag> eintraege;
  try {
    eintraege_durchgehen(quelle, [&eintraege](Eintrag&& e) { eintraege.push_back(std::move(e)); });
  } catch (...) {
    // Out of memory: what was read so far.
  }
  return eintraege;
}

void eintraege_durchgehen(const Lesequelle& quelle, const Eintragsziel& ziel) {
  try {
    std::array<char, 8192> puffer;
    std::size_t pos = 0;
    std::size_t ende = 0;
    bool dateiende = false;
    std::string zeile;
    for (;;) {
      // The next line: up to and including its line feed, or up to the end
      // of the file for a last line without one.
      zeile.clear();
      bool mit_zeilenende = false;
      while (!mit_zeilenende) {
        if (pos == ende) {
          if (dateiende) break;
          auto n = quelle(std::span<char>(puffer));
          if (!n) return;
          if (*n == 0) {
            dateiende = true;
            break;
          }
          pos = 0;
          ende = std::min(*n, puffer.size());
        }
        const char* anfang = puffer.data() + pos;
        const void* lf = std::memchr(anfang, '\n', ende - pos);
        const std::size_t laenge =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - anfang) + 1 : ende - pos;
        zeile.append(anfang, laenge);
        pos += laenge;
        mit_zeilenende = lf != nullptr;
      }
      if (zeile.empty()) return;
      if (!text::ist_utf8(zeile)) return;
      if (mit_zeilenende) zeile.pop_back();
      if (zeile.ends_with('\r')) zeile.pop_back();
      if (auto e = eintrag_aus_zeile(zeile)) ziel(std::move(*e));
    }
  } catch (...) {
    // Out of memory: the entries handed on so far.
  }
}

}  // namespace korvane
