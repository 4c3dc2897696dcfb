#include <stdlib.h>

#include <string>

#include "korvane/plattform/dateien.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "plattform/intern.hpp"

namespace korvane::plattform {

Pfad system_tempordner() {
  auto tmpdir = umgebungsvariable("TMPDIR");
  if (tmpdir && !tmpdir->empty()) return Pfad(std::move(*tmpdir));
  return Pfad("/tmp");
}

std::expected<Pfad, OsFehler> temp_ordner_anlegen(const Pfad& basis, std::string_view praefix) {
  // mkdtemp makes the folder 0700 and draws a new name while one is taken.
  std::string vorlage = (basis / std::string(praefix)).native();
  vorlage += "XXXXXX";
  if (::mkdtemp(vorlage.data()) == nullptr) return intern::fehler();
  return Pfad(std::move(vorlage));
}

}  // namespace korvane::plattform
