#include "korvane/speicher/laufzeit.hpp"
#include "korvane/speicher/fernspeicher.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "speicher/laufzeit_intern.hpp"

namespace korvane {

namespace {

thread_local bool laufzeitfaden = false;

// Blocking jobs are HTTP transfers and SSH calls that mostly wait on the
// network, so the pool is not tied to the number of processors.
constexpr unsigned POOLGROESSE = 8;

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

bool fernname_zulaessig(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

void eintraege_sortieren(std::vector<Ferneintrag>& eintraege) {
  std::stable_sort(eintraege.begin(), eintraege.end(), [](const Ferneintrag& a, const Ferneintrag& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
}

}  // namespace korvane
