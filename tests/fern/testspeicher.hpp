#pragma once
// A storage in memory behind the storage interface, for the remote runs:
// files and folders by remote path, every call counted, failures injected
// per operation and path, the connection lost on demand.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "korvane/fern/fernlauf.hpp"
#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/speicher/weiterleitung.hpp"
#include "testhilfe.hpp"

namespace korvane::test {

inline plattform::Dateizeit ticks_aus_unix(std::int64_t sekunden, std::int64_t ticks = 0) {
  return plattform::TICKS_1601_BIS_1970 + static_cast<std::uint64_t>(sekunden) * plattform::TICKS_PRO_SEKUNDE +
         static_cast<std::uint64_t>(ticks);
}

class Testspeicher : public Fernspeicher {
 public:
  struct Datei {
    std::string inhalt;
    std::optional<plattform::Dateizeit> geaendert;
  };
  std::map<std::string, Datei> dateien;      // by remote path
  std::set<std::string> ordner;              // created folders (parents of files exist implicitly)
  std::map<std::string, std::vector<Ferneintrag>> untergeschoben;  // extra listing entries by folder
  // A server that nests without end: this folder and every folder below it
  // hold a folder "d".
  std::optional<std::string> endlos;

  bool erreichbar = true;
  std::string verbindungsdetails = "connection refused";
  // A failure for (operation, path), or none; operations named as in the interface.
  std::function<std::optional<Meldung>(const std::string&, const std::string&)> stoerung;
  bool als_bytes = false;       // keeps names as bytes (else as UTF-8 text)
  bool gross_klein = false;     // does not tell case apart (the map itself still does)
  bool ohne_zeit = false;       // reports no modification times
  bool groesse_null = false;    // reports size 0 for every file
  std::int64_t uhr = 4102444800;  // the server's clock for uploads (2100), seconds since 1970
  // A cloud service that hands out a new refresh token with the next
  // request, to the callback its client was given.
  std::optional<std::string> neues_token;
  std::function<void(const std::string&)> bei_erneuerung;
  std::map<std::string, int> aufrufe;
  std::vector<std::string> hochgeladen;  // remote paths in upload order
  std::vector<std::string> heruntergeladen;  // remote paths in download order
  // Second connections for transfers side by side, all on this storage.
  bool zweitverbindungen = false;
  int zweite = 0;  // how many were asked for (numbered from 1 in that order)
  // Called outside the lock before second connection `nummer` is made: false
  // refuses it; it may also wait (on the stop token) or throw.
  std::function<bool(int nummer, const std::stop_token& abbruch)> beim_verbinden;
  // A failure of an operation (verbindung_pruefen included) on second
  // connection `nummer`, or none; called under the lock.
  std::function<std::optional<Meldung>(int nummer, const std::string& op, const std::string& pfad)> zweitstoerung;
  // A failure of an operation (verbindung_pruefen included) on the run's
  // own connection only: the one used on the thread that made this storage
  // (second connections serve on threads of their own); called under the
  // lock.
  std::function<std::optional<Meldung>(const std::string& op, const std::string& pfad)> hauptstoerung;
  // A wait before an upload or download of the path (outside the lock, so
  // that transfers overlap), to make them end out of order.
  std::function<std::chrono::milliseconds(const std::string&)> verzoegerung;
  // Every operation holds it: the workers of a run share this storage.
  std::recursive_mutex sperre;

  Fernspeicher_ptr zweitverbindung(std::stop_token abbruch) override;

  std::expected<void, Meldung> verbindung_pruefen() override {
    std::lock_guard l(sperre);
    ++aufrufe["verbindung_pruefen"];
    token_erneuern();
    if (!erreichbar) return std::unexpected(ziel_nicht_erreichbar(verbindungsdetails));
    if (auto f = auf_haupt("verbindung_pruefen", "")) return std::unexpected(*f);
    return {};
  }

  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    std::lock_guard l(sperre);
    if (auto f = pruefen("metadaten", pfad)) return std::unexpected(*f);
    const std::string p(pfad);
    if (auto it = dateien.find(p); it != dateien.end()) return Fernmetadaten{groesse(it->second), zeit(it->second), false};
    if (ist_ordner(p)) return Fernmetadaten{0, std::nullopt, true};
    return std::nullopt;
  }

  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    if (verzoegerung) std::this_thread::sleep_for(verzoegerung(std::string(pfad)));
    std::lock_guard l(sperre);
    if (auto f = pruefen("hochladen", pfad)) return std::unexpected(*f);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(datei, ec)) return std::unexpected(datei_fehler("no such local file"));
    dateien[std::string(pfad)] = Datei{datei_lesen(datei), ticks_aus_unix(uhr)};
    hochgeladen.emplace_back(pfad);
    return {};
  }

  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& datei) override {
    if (verzoegerung) std::this_thread::sleep_for(verzoegerung(std::string(pfad)));
    std::lock_guard l(sperre);
    if (auto f = pruefen("herunterladen", pfad)) return std::unexpected(*f);
    const auto it = dateien.find(std::string(pfad));
    if (it == dateien.end()) return std::unexpected(datei_fehler("not found"));
    if (auto r = datei.schreiben(it->second.inhalt); !r) return std::unexpected(datei_fehler(r.error()));
    heruntergeladen.emplace_back(pfad);
    return it->second.inhalt.size();
  }

  std::expected<void, Meldung> schreiben(std::string_view pfad, std::span<const std::byte> daten) override {
    std::lock_guard l(sperre);
    if (auto f = pruefen("schreiben", pfad)) return std::unexpected(*f);
    dateien[std::string(pfad)] = Datei{std::string(reinterpret_cast<const char*>(daten.data()), daten.size()),
                                       ticks_aus_unix(uhr)};
    return {};
  }

  std::expected<void, Meldung> ordner_anlegen(std::string_view pfad) override {
    std::lock_guard l(sperre);
    if (auto f = pruefen("ordner_anlegen", pfad)) return std::unexpected(*f);
    ordner.emplace(pfad);
    return {};
  }

  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    std::lock_guard l(sperre);
    if (auto f = pruefen("auflisten", pfad)) return std::unexpected(*f);
    const std::string vorne = pfad.empty() ? std::string() : std::string(pfad) + "/";
    std::map<std::string, Ferneintrag> gefunden;
    const auto sehen = [&](const std::string& voll, const Datei* d) {
      if (!voll.starts_with(vorne) || voll.size() == vorne.size()) return;
      const std::string rest = voll.substr(vorne.size());
      const auto schnitt = rest.find('/');
      const std::string name = rest.substr(0, schnitt);
      if (schnitt != std::string::npos || !d)
        gefunden[name] = Ferneintrag{name, 0, std::nullopt, true};
      else
        gefunden[name] = Ferneintrag{name, groesse(*d), zeit(*d), false};
    };
    for (const auto& [p, d] : dateien) sehen(p, &d);
    for (const auto& o : ordner) sehen(o, nullptr);
    std::vector<Ferneintrag> liste;
    for (auto& [n, e] : gefunden) liste.push_back(std::move(e));
    if (auto it = untergeschoben.find(std::string(pfad)); it != untergeschoben.end())
      liste.insert(liste.end(), it->second.begin(), it->second.end());
    if (endlos && (pfad == *endlos || pfad.starts_with(*endlos + "/")))
      liste.push_back(Ferneintrag{"d", 0, std::nullopt, true});
    eintraege_sortieren(liste);
    return liste;
  }

  std::expected<void, Meldung> loeschen(std::string_view pfad, bool ist_ordner_) override {
    std::lock_guard l(sperre);
    if (auto f = pruefen("loeschen", pfad)) return std::unexpected(*f);
    const std::string p(pfad);
    if (!ist_ordner_) {
      if (dateien.erase(p) == 0) return std::unexpected(datei_fehler("not found"));
      return {};
    }
    auto inhalt = auflisten(p);
    if (!inhalt->empty()) return std::unexpected(datei_fehler("folder not empty"));
    ordner.erase(p);
    return {};
  }

  bool namen_als_bytes() const override { return als_bytes; }
  bool gross_klein_gleich() const override { return gross_klein; }

  bool ist_ordner(const std::string& p) const {
    if (ordner.contains(p)) return true;
    const std::string vorne = p + "/";
    for (const auto& [d, _] : dateien)
      if (d.starts_with(vorne)) return true;
    for (const auto& o : ordner)
      if (o.starts_with(vorne)) return true;
    return false;
  }

 private:
  void token_erneuern() {
    if (neues_token && bei_erneuerung) bei_erneuerung(*std::exchange(neues_token, std::nullopt));
  }
  std::optional<Meldung> pruefen(const std::string& op, std::string_view pfad) {
    ++aufrufe[op];
    token_erneuern();
    if (!erreichbar) return ziel_nicht_erreichbar(verbindungsdetails);
    if (auto f = auf_haupt(op, pfad)) return f;
    if (stoerung) return stoerung(op, std::string(pfad));
    return std::nullopt;
  }
  std::optional<Meldung> auf_haupt(const std::string& op, std::string_view pfad) {
    if (!hauptstoerung || std::this_thread::get_id() != hauptfaden_) return std::nullopt;
    return hauptstoerung(op, std::string(pfad));
  }
  const std::thread::id hauptfaden_ = std::this_thread::get_id();
  std::uint64_t groesse(const Datei& d) const { return groesse_null ? 0 : d.inhalt.size(); }
  std::optional<plattform::Dateizeit> zeit(const Datei& d) const {
    return ohne_zeit ? std::nullopt : d.geaendert;
  }
};

// A second connection: every call goes to the one storage in memory (which
// outlives its connections: the pointer does not own it).
class Testverbindung : public Fernspeicher_weiterleitung {
 public:
  explicit Testverbindung(Testspeicher& s, int nummer = 0)
      : Fernspeicher_weiterleitung(Fernspeicher_ptr(Fernspeicher_ptr(), &s)), s_(s), nummer_(nummer) {}
  // Second connections are made by the run's own connection only.
  Fernspeicher_ptr zweitverbindung(std::stop_token) override { return nullptr; }

  std::expected<void, Meldung> verbindung_pruefen() override {
    if (auto f = gestoert("verbindung_pruefen", "")) return std::unexpected(*f);
    return Fernspeicher_weiterleitung::verbindung_pruefen();
  }
  std::expected<std::optional<Fernmetadaten>, Meldung> metadaten(std::string_view pfad) override {
    if (auto f = gestoert("metadaten", pfad)) return std::unexpected(*f);
    return Fernspeicher_weiterleitung::metadaten(pfad);
  }
  std::expected<void, Meldung> hochladen(std::string_view pfad, const plattform::Pfad& datei) override {
    if (auto f = gestoert("hochladen", pfad)) return std::unexpected(*f);
    return Fernspeicher_weiterleitung::hochladen(pfad, datei);
  }
  std::expected<std::uint64_t, Meldung> herunterladen(std::string_view pfad, plattform::Datei& ziel) override {
    if (auto f = gestoert("herunterladen", pfad)) return std::unexpected(*f);
    return Fernspeicher_weiterleitung::herunterladen(pfad, ziel);
  }
  std::expected<std::vector<Ferneintrag>, Meldung> auflisten(std::string_view pfad) override {
    if (auto f = gestoert("auflisten", pfad)) return std::unexpected(*f);
    return Fernspeicher_weiterleitung::auflisten(pfad);
  }

 private:
  std::optional<Meldung> gestoert(const std::string& op, std::string_view pfad) {
    std::lock_guard l(s_.sperre);
    if (!s_.zweitstoerung) return std::nullopt;
    return s_.zweitstoerung(nummer_, op, std::string(pfad));
  }
  Testspeicher& s_;
  int nummer_;
};

inline Fernspeicher_ptr Testspeicher::zweitverbindung(std::stop_token abbruch) {
  int nummer = 0;
  {
    std::lock_guard l(sperre);
    if (!zweitverbindungen) return nullptr;
    nummer = ++zweite;
  }
  if (beim_verbinden && !beim_verbinden(nummer, abbruch)) return nullptr;
  return std::make_shared<Testverbindung>(*this, nummer);
}

}  // namespace korvane::test
