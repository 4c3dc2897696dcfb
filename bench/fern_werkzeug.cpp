// The benchmark's client: moves files through the storage interface, the
// way the remote runs do (one operation at a time on one backend).
//
//   fern_werkzeug DIENST hochladen LOKALE_DATEI FERNPFAD
//   fern_werkzeug DIENST herunterladen FERNPFAD LOKALE_DATEI
//   fern_werkzeug DIENST hochladen-baum LOKALER_ORDNER FERNORDNER
//   fern_werkzeug DIENST herunterladen-baum FERNORDNER LOKALER_ORDNER
//
// The configuration pairs come from the environment: KORVANE_BENCH_PAARE,
// "key=value" lines. Exit code 0 on success; failures name the message.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/plattform/dateien.hpp"

namespace {

using namespace korvane;
namespace fs = std::filesystem;

int fehler(const Meldung& m) {
  auto it = m.werte.find("details");
  std::fprintf(stderr, "%s: %s\n", m.schluessel.c_str(), it == m.werte.end() ? "" : it->second.dump().c_str());
  return 1;
}

int baum_hoch(Fernspeicher& sp, const fs::path& lokal, const std::string& fern) {
  auto eintraege = plattform::ordner_sortiert_auflisten(lokal, true);
  if (!eintraege) return 1;
  for (const auto& e : *eintraege) {
    const std::string ziel = fern + "/" + e.name;
    if (e.meta.art == plattform::Eintragsart::ordner) {
      if (int r = baum_hoch(sp, lokal / e.name, ziel)) return r;
    } else if (auto r = sp.hochladen(ziel, lokal / e.name); !r) {
      return fehler(r.error());
    }
  }
  return 0;
}

int baum_runter(Fernspeicher& sp, const std::string& fern, const fs::path& lokal) {
  if (auto r = plattform::ordner_anlegen_alle(lokal); !r) return 1;
  auto liste = sp.auflisten(fern);
  if (!liste) return fehler(liste.error());
  for (const auto& e : *liste) {
    const std::string quelle = fern + "/" + e.name;
    if (e.ist_ordner) {
      if (int r = baum_runter(sp, quelle, lokal / e.name)) return r;
    } else if (auto r = herunterladen_nach(sp, quelle, lokal / e.name); !r) {
      return fehler(r.error());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: fern_werkzeug DIENST hochladen|herunterladen|hochladen-baum|herunterladen-baum VON NACH\n");
    return 2;
  }
  Dienstkonfiguration paare;
  std::istringstream zeilen(std::getenv("KORVANE_BENCH_PAARE") ? std::getenv("KORVANE_BENCH_PAARE") : "");
  for (std::string z; std::getline(zeilen, z);)
    if (auto g = z.find('='); g != std::string::npos) paare.emplace_back(z.substr(0, g), z.substr(g + 1));
  auto sp = dienstspeicher_bauen(argv[1], paare);
  if (!sp) return fehler(sp.error());
  if (auto r = (*sp)->verbindung_pruefen(); !r) return fehler(r.error());
  const std::string was = argv[2];
  if (was == "hochladen") {
    if (auto r = (*sp)->hochladen(argv[4], argv[3]); !r) return fehler(r.error());
    return 0;
  }
  if (was == "herunterladen") {
    if (auto r = herunterladen_nach(**sp, argv[3], argv[4]); !r) return fehler(r.error());
    return 0;
  }
  if (was == "hochladen-baum") return baum_hoch(**sp, argv[3], argv[4]);
  if (was == "herunterladen-baum") return baum_runter(**sp, argv[3], argv[4]);
  std::fprintf(stderr, "unknown action: %s\n", argv[2]);
  return 2;
}
