#include "korvane/plattform/helfergruppe.hpp"

namespace korvane::plattform {

std::size_t Helfergruppe::starten(std::size_t anzahl, const std::function<void()>& arbeit) {
  try {
    faeden_.reserve(faeden_.size() + anzahl);
    for (std::size_t i = 0; i < anzahl; ++i) faeden_.emplace_back(arbeit);
  } catch (...) {
    // Fewer threads than asked for: the ones that run still help.
  }
  return faeden_.size();
}

void Helfergruppe::beenden() {
  {
    std::lock_guard l(m_);
    ende_ = true;
  }
  arbeit_.notify_all();
  for (std::thread& t : faeden_)
    if (t.joinable()) t.join();
  faeden_.clear();
}

}  // namespace korvane::plattform
