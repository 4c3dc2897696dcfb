#pragma once
// Secrets in the operating system's credential store (service "KOR_VANE").

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "korvane/meldung.hpp"
#include "korvane/modell/profil.hpp"

namespace korvane {

class Schluesselbund {
 public:
  virtual ~Schluesselbund() = default;
  // None when there is no entry.
  virtual std::expected<std::optional<std::string>, Meldung> geheimnis_lesen(std::string_view konto) = 0;
  virtual std::expected<void, Meldung> geheimnis_speichern(std::string_view konto,
                                                           std::string_view geheimnis) = 0;
  // A missing entry counts as success.
  virtual std::expected<void, Meldung> geheimnis_loeschen(std::string_view konto) = 0;
};

// The Secret Service (libsecret): one item per secret, attributes
// service = "KOR_VANE" and account = the account text, label
// "<account>.KOR_VANE", in the default collection. Never prompts and never
// falls back to a file: without a usable Secret Service (no session bus, no
// daemon, a locked collection) every operation fails at once with
// "Couldn't access platform storage: ...", other failures are
// "Platform failure: ...".
class Systemschluesselbund final : public Schluesselbund {
 public:
  std::expected<std::optional<std::string>, Meldung> geheimnis_lesen(std::string_view konto) override;
  std::expected<void, Meldung> geheimnis_speichern(std::string_view konto,
                                                   std::string_view geheimnis) override;
  std::expected<void, Meldung> geheimnis_loeschen(std::string_view konto) override;
};

// A store in memory with the same limits and error forms (for tests).
class Speicherschluesselbund final : public Schluesselbund {
 public:
  std::expected<std::optional<std::string>, Meldung> geheimnis_lesen(std::string_view konto) override;
  std::expected<void, Meldung> geheimnis_speichern(std::string_view konto,
                                                   std::string_view geheimnis) override;
  std::expected<void, Meldung> geheimnis_loeschen(std::string_view konto) override;
  const std::map<std::string, std::string, std::less<>>& eintraege() const { return eintraege_; }

 private:
  std::map<std::string, std::string, std::less<>> eintraege_;
};

// "fehler.schluesselbund" {details}.
Meldung schluesselbund_fehler(std::string details);

// The limits every store applies before it is asked: an account of at most
// 513 bytes, and a secret (when given) of valid UTF-8 that is at most 1280
// UTF-16 code units long. The error is a "fehler.schluesselbund" message.
std::expected<void, Meldung> schluesselbund_grenzen_pruefen(
    std::string_view konto, std::optional<std::string_view> geheimnis = std::nullopt);

// The target secret of a profile (account "<id>#ziel"); none for a folder
// target, when there is no entry and when the store fails.
std::optional<std::string> zielgeheimnis_lesen(Schluesselbund& bund, const Profil& profil);
// Stores (present) or removes (absent) the target secret; an empty secret is
// "fehler.passwort_leer".
std::expected<void, Meldung> zielgeheimnis_speichern(Schluesselbund& bund, std::string_view id,
                                                     const std::optional<std::string>& geheimnis);

}  // namespace korvane
