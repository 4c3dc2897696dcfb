#include "korvane/modell/zielgeheimnis.hpp"

#include <mutex>

namespace korvane {

struct Zielgeheimnis::Zustand {
  mutable std::mutex sperre;
  std::vector<std::string> werte;  // the newest last
  Schluesselbund* bund = nullptr;  // where the secret came from, if from a store
  std::string id;
  // Storing takes its own lock: the store may take seconds, and reading the
  // value must not wait for it. `gespeichert` is the number of values the
  // stored one stands for (the position after it in `werte`), so that an
  // older value never replaces a newer one there.
  std::mutex speichersperre;
  std::size_t gespeichert = 0;
};

Zielgeheimnis::Zielgeheimnis() : zustand_(std::make_shared<Zustand>()) {}

Zielgeheimnis::Zielgeheimnis(std::optional<std::string> wert) : Zielgeheimnis() {
  if (wert) zustand_->werte.push_back(std::move(*wert));
  zustand_->gespeichert = zustand_->werte.size();
}

Zielgeheimnis Zielgeheimnis::aus_schluesselbund(std::optional<std::string> wert, Schluesselbund& bund,
                                                std::string id) {
  Zielgeheimnis g(std::move(wert));
  g.zustand_->bund = &bund;
  g.zustand_->id = std::move(id);
  return g;
}

std::optional<std::string> Zielgeheimnis::wert() const {
  std::lock_guard l(zustand_->sperre);
  if (zustand_->werte.empty()) return std::nullopt;
  return zustand_->werte.back();
}

std::vector<std::string> Zielgeheimnis::alle_werte() const {
  std::lock_guard l(zustand_->sperre);
  return zustand_->werte;
}

bool Zielgeheimnis::aus_schluesselbund() const {
  std::lock_guard l(zustand_->sperre);
  return zustand_->bund != nullptr;
}

void Zielgeheimnis::erneuern(const std::string& neu) const {
  Zustand& z = *zustand_;
  {
    std::lock_guard l(z.sperre);
    if (neu.empty() || (!z.werte.empty() && z.werte.back() == neu)) return;
    z.werte.push_back(neu);
    if (!z.bund) return;
  }
  // Stored at once: the old one may be retired already, and the run may
  // still end in a way that keeps it from getting here later. Whoever gets
  // to store stores the newest value; a call whose value is stored already,
  // or has been overtaken by a newer one, has nothing left to do.
  std::lock_guard speichern(z.speichersperre);
  std::string neuester;
  std::size_t stand = 0;
  {
    std::lock_guard l(z.sperre);
    stand = z.werte.size();
    neuester = z.werte.back();
  }
  if (stand <= z.gespeichert) return;
  z.gespeichert = stand;
  (void)zielgeheimnis_speichern(*z.bund, z.id, neuester);
}

std::function<void(const std::string&)> Zielgeheimnis::bei_erneuerung() const {
  return [geheimnis = *this](const std::string& neu) { geheimnis.erneuern(neu); };
}

}  // namespace korvane
