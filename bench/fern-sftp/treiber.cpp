// Drives the SFTP backend for bench/fern-sftp/messen: one transfer per call,
// timed from outside.
//
//   treiber hoch|runter|viele_hoch|viele_runter PORT BENUTZER SCHLUESSEL LOKAL FERN
//
// hoch/runter move one file; viele_hoch uploads every file of the local
// folder into the remote folder, viele_runter downloads every file of the
// remote folder into the local one. FERN is an absolute server path.

#include <cstdio>
#include <filesystem>
#include <string>

#include "korvane/sftp/sftp.hpp"

using namespace korvane;

namespace {

int fehler(const Meldung& m) {
  std::fprintf(stderr, "%s\n", meldung_als_json(m).dump().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: treiber hoch|runter|viele_hoch|viele_runter PORT USER KEY LOCAL REMOTE\n");
    return 2;
  }
  const std::string was = argv[1];
  SftpZugang z;
  z.adresse = "127.0.0.1";
  z.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  z.benutzer = argv[3];
  z.schluesseldatei = argv[4];
  z.absolut = true;
  const std::filesystem::path lokal = argv[5];
  std::string fern = argv[6];
  while (fern.starts_with('/')) fern.erase(0, 1);

  auto verbunden = sftp_verbindung_aufbauen(z);
  if (!verbunden) return fehler(verbunden.error());
  auto& sp = **verbunden;

  if (was == "hoch") {
    if (auto r = sp.hochladen(fern, lokal); !r) return fehler(r.error());
  } else if (was == "runter") {
    if (auto r = herunterladen_nach(sp, fern, lokal); !r) return fehler(r.error());
  } else if (was == "viele_hoch") {
    for (const auto& e : std::filesystem::directory_iterator(lokal))
      if (auto r = sp.hochladen(fern + "/" + e.path().filename().string(), e.path()); !r) return fehler(r.error());
  } else if (was == "viele_runter") {
    auto liste = sp.auflisten(fern);
    if (!liste) return fehler(liste.error());
    std::filesystem::create_directories(lokal);
    for (const auto& e : *liste)
      if (!e.ist_ordner)
        if (auto r = herunterladen_nach(sp, fern + "/" + e.name, lokal / e.name); !r) return fehler(r.error());
  } else {
    return 2;
  }
  return 0;
}
