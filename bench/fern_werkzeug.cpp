// The benchmark's client: moves files through the storage interface, the
// way the remote runs do (one operation at a time on one backend).
//
//   fern_werkzeug DIENST hochladen LOKALE_DATEI FERNPFAD
//   fern_werkzeug DIENST herunterladen FERNPFAD LOKALE_DATEI
//   fern_werkzeug DIENST hochladen-baum LOKALER_ORDNER FERNORDNER
//   fern_werkzeug DIENST herunterladen-baum FERNORDNER LOKALER_ORDNER
//   fern_werkzeug DIENST auflisten FERNORDNER -
//   fern_werkzeug DIENST puffer FERNORDNER -
//
// "auflisten" lists the folder and prints the number of entries; "puffer"
// asks the metadata of its first entry through a listing buffer large
// enough to hold the whole listing (the memory a held listing takes).
//
// The configuration pairs come from the environment: KORVANE_BENCH_PAARE,
// "key=value" lines. Exit code 0 on success; failures name the message.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "korvane/dienste/dienstspeicher.hpp"
#include "korvane/speicher/auflistungspuffer.hpp"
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
  if (was == "auflisten" || was == "puffer") {
    auto liste = (*sp)->auflisten(argv[3]);
    if (!liste) return fehler(liste.error());
    std::printf("%zu entries\n", liste->size());
    if (was == "auflisten" || liste->empty()) return 0;
    const std::string erster = std::string(argv[3]) + "/" + liste->front().name;
    liste = {};
    Auflistungspuffer puffer(*sp, Puffergrenzen{.ordner_max = 1, .eintraege_max = MAX_EINTRAEGE_JE_ORDNER,
                                                .bytes_max = 4ULL << 30, .voraus_max = 0});
    if (auto m = puffer.metadaten(erster); !m) return fehler(m.error());
    std::printf("held: %zu entries, %llu bytes as counted\n", puffer.eintraege_gehalten(),
                static_cast<unsigned long long>(puffer.bytes_gehalten()));
    return 0;
  }
  if (was == "hochladen-baum") return baum_hoch(**sp, argv[3], argv[4]);
  if (was == "herunterladen-baum") return baum_runter(**sp, argv[3], argv[4]);
  std::fprintf(stderr, "unknown action: %s\n", argv[2]);
  return 2;
}
