#include "korvane/speicher/laufzeit.hpp"
#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/speicher/verbindungspool.hpp"

#include "korvane/plattform/teildatei.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "speicher/laufzeit_intern.hpp"

namespace korvane {

namespace {

thread_local bool laufzeitfaden = false;

// Blocking jobs are HTTP transfers and SSH calls that mostly wait on the
// network, so the pool is not tied to the number of processors but to what
// one run keeps busy at once: its workers and its own connection.
constexpr unsigned POOLGROESSE = UEBERTRAGUNGEN_JE_LAUF + AUFLISTUNGEN_VORAUS_JE_LAUF + 1;

}  // namespace

bool Netzwerklaufzeit::auf_laufzeitfaden() { return laufzeitfaden; }

Netzwerklaufzeit::Netzwerklaufzeit() : innen_(new Innen(POOLGROESSE)) {
  for (int i = 0; i < 2; ++i) {
    innen_->faeden.emplace_back([k = &innen_->kontext] {
      laufzeitfaden = true;
      k->run();
    });
  }
}

void Netzwerklaufzeit::in_pool(std::function<void()> arbeit) {
  asio::post(innen_->pool, [arbeit = std::move(arbeit)] {
    laufzeitfaden = true;
    arbeit();
    laufzeitfaden = false;
  });
}

Netzwerklaufzeit& netzwerk_laufzeit() {
  // Built once, never destroyed: its threads run until the process ends.
  static Netzwerklaufzeit* laufzeit = [] {
    try {
      return new Netzwerklaufzeit();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Laufzeit für Netzwerkzugriffe konnte nicht erstellt werden: %s\n", e.what());
      std::abort();
    }
  }();
  return *laufzeit;
}

struct Laufzeitwecker::Uhr {
  asio::steady_timer uhr{netzwerk_laufzeit().innen().kontext};
};

Laufzeitwecker::Laufzeitwecker() : uhr_(std::make_unique<Uhr>()) {}

Laufzeitwecker::~Laufzeitwecker() = default;

void Laufzeitwecker::stellen(std::chrono::milliseconds nach, std::function<void()> wecken) {
  uhr_->uhr.expires_after(nach);
  uhr_->uhr.async_wait([wecken = std::move(wecken)](const asio::error_code& fehler) {
    if (!fehler) wecken();
  });
}

void Laufzeitwecker::abbrechen() { uhr_->uhr.cancel(); }

std::expected<Heruntergeladen, Meldung> herunterladen_in_teil(Fernspeicher& speicher, std::string_view pfad,
                                                              const plattform::Pfad& datei,
                                                              std::optional<std::uint64_t> groesse) {
  // 0666 less the umask, as any new file of the user.
  auto teil = plattform::Teildatei::anlegen(plattform::teildatei_pfad(datei), 0666);
  if (!teil) return std::unexpected(datei_fehler(teil.error()));
  auto bytes = speicher.herunterladen(pfad, teil->datei());
  if (!bytes) return std::unexpected(std::move(bytes.error()));  // the part file goes with `teil`
  if (groesse && *bytes < *groesse)
    return std::unexpected(datei_fehler(
        fmt::format("the download ended after {} of the {} bytes the server listed", *bytes, *groesse)));
  if (auto r = teil->schliessen(); !r) return std::unexpected(datei_fehler(r.error()));
  return Heruntergeladen{std::move(*teil), *bytes};
}

std::expected<void, Meldung> Heruntergeladen::einsetzen(const plattform::Pfad& datei) {
  if (auto r = teil.einsetzen(datei); !r) return std::unexpected(datei_fehler(r.error()));
  return {};
}

std::expected<std::uint64_t, Meldung> herunterladen_nach(Fernspeicher& speicher, std::string_view pfad,
                                                         const plattform::Pfad& datei,
                                                         std::optional<std::uint64_t> groesse) {
  auto geladen = herunterladen_in_teil(speicher, pfad, datei, groesse);
  if (!geladen) return std::unexpected(std::move(geladen.error()));
  if (auto r = geladen->einsetzen(datei); !r) return std::unexpected(std::move(r.error()));
  return geladen->bytes;
}

std::expected<bool, Meldung> Fernspeicher::hochladen_wenn_neu(std::string_view pfad, const plattform::Pfad& datei) {
  if (auto r = hochladen(pfad, datei); !r) return std::unexpected(std::move(r.error()));
  return true;
}

std::vector<Metadatenergebnis> Fernspeicher::metadaten_alle(std::span<const std::string> pfade) {
  std::vector<Metadatenergebnis> ergebnisse;
  ergebnisse.reserve(pfade.size());
  for (const std::string& pfad : pfade) {
    // After a failure the rest are not asked: a lost connection would
    // otherwise make each of them wait for its own time-out.
    if (!ergebnisse.empty() && !ergebnisse.back())
      ergebnisse.push_back(ergebnisse.back());
    else
      ergebnisse.push_back(metadaten(pfad));
  }
  return ergebnisse;
}

bool fernname_zulaessig(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void eintraege_sortieren(std::vector<Ferneintrag>& eintraege) {
  const auto vor = [](const Ferneintrag& a, const Ferneintrag& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  };
  // Many servers list in this order already.
  if (std::is_sorted(eintraege.begin(), eintraege.end(), vor)) return;
  if (eintraege.size() > UINT32_MAX) {
    std::stable_sort(eintraege.begin(), eintraege.end(), vor);
    return;
  }
  // The order is found on positions, then the entries move along its
  // cycles: a large listing takes no second copy of itself on the way.
  std::vector<std::uint32_t> folge(eintraege.size());  // the position whose entry goes to this one
  std::iota(folge.begin(), folge.end(), 0U);
  std::stable_sort(folge.begin(), folge.end(), [&](std::uint32_t a, std::uint32_t b) { return vor(eintraege[a], eintraege[b]); });
  for (std::uint32_t i = 0; i < folge.size(); ++i) {
    if (folge[i] == i) continue;
    Ferneintrag erster = std::move(eintraege[i]);
    std::uint32_t j = i;
    while (folge[j] != i) {
      const std::uint32_t k = folge[j];
      eintraege[j] = std::move(eintraege[k]);
      folge[j] = j;
      j = k;
    }
    eintraege[j] = std::move(erster);
    folge[j] = j;
  }
}

}  // namespace korvane
