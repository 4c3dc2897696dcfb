#include "korvane/modell/zielgeheimnis.hpp"

#include <mutex>

namespace korvane {

struct Zielgeheimnis::Zustand {
  mutable std::mutex sperre;
  std::vector<std::string> werte;  // the newest last
  Schluesselbund* bund = nullptr;  // where the secret came from, if from a store
  std::string id;
};

Zielgeheimnis::Zielgeheimnis() : zustand_(std::make_shared<Zustand>()) {}

Zielgeheimnis::Zielgeheimnis(std::optional<std::string> wert) : Zielgeheimnis() {
  if (wert) zustand_->werte.push_back(std::move(*wert));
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
  std::lock_guard l(zustand_->sperre);
  if (neu.empty() || (!zustand_->werte.empty() && zustand_->werte.back() == neu)) return;
  zustand_->werte.push_back(neu);
  // Stored at once: the old one may be retired already, and the run may
  // still end in a way that keeps it from getting here later.
  if (zustand_->bund) (void)zielgeheimnis_speichern(*zustand_->bund, zustand_->id, neu);
}

std::function<void(const std::string&)> Zielgeheimnis::bei_erneuerung() const {
  return [geheimnis = *this](const std::string& neu) { geheimnis.erneuern(neu); };
}

}  // namespace korvane
