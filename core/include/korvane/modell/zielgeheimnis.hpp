#pragma once
// The target secret of a run (or of a connection test), shared by every
// backend built for it. A cloud service may answer a token refresh with a
// new refresh token and retire the old one: from then on the new one serves
// every backend of the run, and the next run finds it where the old one
// was kept.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvane/modell/schluesselbund.hpp"

namespace korvane {

class Zielgeheimnis {
 public:
  // No secret.
  Zielgeheimnis();
  Zielgeheimnis(std::nullopt_t) : Zielgeheimnis() {}
  // A secret given from outside the credential store (the environment): a
  // new value replaces it for this run only.
  Zielgeheimnis(std::optional<std::string> wert);
  // The target secret of the profile `id` as read from `bund`, which must
  // outlive every copy: a new value replaces it there too.
  static Zielgeheimnis aus_schluesselbund(std::optional<std::string> wert, Schluesselbund& bund, std::string id);

  // Copies share one secret: a new value reaches all of them.
  Zielgeheimnis(const Zielgeheimnis&) = default;
  Zielgeheimnis& operator=(const Zielgeheimnis&) = default;

  // The newest value.
  std::optional<std::string> wert() const;
  // Every value it has had, the newest last: a server may still echo an old one.
  std::vector<std::string> alle_werte() const;
  bool aus_schluesselbund() const;

  // The service handed out `neu` in place of the current value (an empty
  // or unchanged value changes nothing). Safe to call from any thread; while
  // it stores the value (which may take seconds), wert() and alle_werte()
  // answer at once, and an older value never replaces a newer one in the
  // store. A failure to store it is dropped: this run goes on with the new value.
  void erneuern(const std::string& neu) const;
  // erneuern as a callback for a client that reports new refresh tokens.
  std::function<void(const std::string&)> bei_erneuerung() const;

 private:
  struct Zustand;
  std::shared_ptr<Zustand> zustand_;
};

}  // namespace korvane
