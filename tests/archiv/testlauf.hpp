#pragma once
// What the archive and restore tests share: a recording observer, the
// surroundings of a run (data folder, settings, language, run lock), a
// profile, and a look into ZIP files through Python's zipfile.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvane/lauf/lauf.hpp"
#include "korvane/modell/datenordner.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "testhilfe.hpp"

namespace korvane::test {

// The program's own start-up: UTF-8 entry names need the C.UTF-8 character type.
inline const bool PROZESS_VORBEREITET = (plattform::prozess_vorbereiten(), true);

namespace fs = std::filesystem;

class Testbeobachter : public Laufbeobachter {
 public:
  void fortschritt(const Fortschritt& f) override { berichte.push_back(f); }
  Antwort rueckfrage(const Rueckfrage& r) override {
    fragen.push_back(r);
    if (antworten.empty()) return Antwort::nein;
    const Antwort a = antworten.front();
    antworten.pop_front();
    return a;
  }
  bool abbrechen_gewuenscht() override {
    if (abbrechen_nach && *abbrechen_nach == 0) return true;
    if (abbrechen_nach) --*abbrechen_nach;
    return false;
  }
  void eintrag(const Eintrag& e) override { eintraege.push_back(e); }

  // The file entries as "ergebnis quelle [meldung]".
  std::vector<std::string> dateien() const {
    std::vector<std::string> l;
    for (const auto& e : eintraege)
      if (const auto* d = e.als<Eintrag::Datei>())
        l.push_back(std::string(name_von(d->ergebnis)) + " " + d->quelle +
                    (d->meldung ? " " + d->meldung->schluessel : std::string()));
    return l;
  }

  std::vector<Fortschritt> berichte;
  std::vector<Rueckfrage> fragen;
  std::deque<Antwort> antworten;
  std::vector<Eintrag> eintraege;
  std::optional<int> abbrechen_nach;  // files allowed before the cancel request
};

// Data folder, settings, language and the held run lock of one test.
struct Laufumgebung {
  TempOrdner tmp;
  Datenordner daten{tmp / "daten"};
  Einstellungen einstellungen;
  Sprache sprache = Sprache::laden(std::string("en"), std::nullopt, std::nullopt);
  Laufsperre sperre = daten.lauf_sperren().value();
  Testbeobachter beobachter;

  Laufoptionen optionen(std::optional<std::string> passwort = std::nullopt) const {
    return Laufoptionen{std::move(passwort), std::nullopt, daten, einstellungen, sprache, sperre,
                        std::nullopt};
  }
  fs::path operator/(const fs::path& teil) const { return tmp / teil; }
};

inline Profil profil_fuer(const std::vector<fs::path>& quellen, const fs::path& ziel, bool zip) {
  Profil p;
  p.id = "p1";
  p.name = "Meine: Daten";
  for (const auto& q : quellen) p.quellen.push_back(q.string());
  p.ziel.pfad = ziel.string();
  p.komprimieren.aktiv = zip;
  return p;
}

inline void zeit_setzen(const fs::path& pfad, std::int64_t unix_sekunden) {
  fs::last_write_time(pfad, fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds(std::chrono::seconds(unix_sekunden))));
}

// Every entry of a ZIP file as Python's zipfile reads it from the central
// directory: name, zeit (DOS date and time fields), modus (Unix mode),
// methode, flags, groesse, zip64 (the entry has a ZIP64 field), felder (the
// ids of its other extra fields but the AES one).
inline nlohmann::json zip_eintraege(const fs::path& archiv) {
  static const char* SKRIPT = R"(
import json, struct, sys, zipfile
aus = []
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    felder, k = set(), 0
    while k + 4 <= len(i.extra):
        kennung, laenge = struct.unpack('<HH', i.extra[k:k+4])
        felder.add(kennung)
        k += 4 + laenge
    aus.append({'name': i.filename, 'zeit': list(i.date_time), 'modus': i.external_attr >> 16,
                'methode': i.compress_type, 'flags': i.flag_bits, 'groesse': i.file_size,
                'zip64': 1 in felder, 'felder': sorted(felder - {1, 0x9901})})
print(json.dumps(aus))
)";
  const Prozessergebnis r = ausfuehren({"/usr/bin/python3", "-c", SKRIPT, archiv.string()});
  if (r.code != 0) {
    ADD_FAILURE() << "zipfile cannot read " << archiv << ": " << r.err;
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(r.aus);
}

inline std::vector<std::string> zip_namen(const fs::path& archiv) {
  std::vector<std::string> namen;
  for (const auto& e : zip_eintraege(archiv)) namen.push_back(e["name"].get<std::string>());
  return namen;
}

// Writes a ZIP file with Python's zipfile: each entry a name, its content
// and its Unix mode (0 = zipfile's default). Names are kept as given, the
// data is stored uncompressed.
struct Roheintrag {
  std::string name;
  std::string inhalt;
  unsigned modus = 0;
};
inline void zip_bauen(const fs::path& archiv, const std::vector<Roheintrag>& eintraege) {
  static const char* SKRIPT = R"(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for e in json.loads(sys.stdin.read()):
        i = zipfile.ZipInfo(e['name'], (2020, 5, 17, 10, 20, 30))
        i.create_system = 3
        if e['modus']:
            i.external_attr = e['modus'] << 16
        z.writestr(i, e['inhalt'])
)";
  nlohmann::json liste = nlohmann::json::array();
  for (const auto& e : eintraege)
    liste.push_back({{"name", e.name}, {"inhalt", e.inhalt}, {"modus", e.modus}});
  Prozessoptionen o;
  o.eingabe = liste.dump();
  const Prozessergebnis r = ausfuehren({"/usr/bin/python3", "-c", SKRIPT, archiv.string()}, o);
  ASSERT_EQ(r.code, 0) << r.err;
}

// A small tmpfs mounted over a folder for one test; `grund` tells why not.
class Tmpfs {
 public:
  Tmpfs(const fs::path& ort, const std::string& optionen) : ort_(ort) {
    fs::create_directories(ort);
    if (::geteuid() != 0)
      grund = "mounting a tmpfs needs root";
    else if (::mount("tmpfs", ort.c_str(), "tmpfs", 0, optionen.c_str()) != 0)
      grund = std::string("mount tmpfs: ") + std::strerror(errno);
    else
      aktiv_ = true;
  }
  ~Tmpfs() {
    if (aktiv_) ::umount2(ort_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool aktiv() const { return aktiv_; }
  std::string grund;

 private:
  fs::path ort_;
  bool aktiv_ = false;
};

}  // namespace korvane::test
