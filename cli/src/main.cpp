/*
 * Prepares the process, installs Ctrl-C and SIGTERM handling, and returns the exit code that
 * programm_ausfuehren gives for the arguments after the program name.
 */
#include <string>
#include <vector>

#include "korvane/plattform/abbruch.hpp"
#include "korvane/plattform/umgebung.hpp"
#include "programm.hpp"

int main(int argc, char** argv) {
  korvane::plattform::prozess_vorbereiten();
  // Ctrl-C and SIGTERM cancel the run the main thread does.
  korvane::plattform::abbruchsignale_einrichten();
  // Lives until main returns, so the whole run lies inside it.
  const korvane::plattform::Abbruchbereich abbruch(korvane::plattform::abbruchsignal());
  std::vector<std::string> argumente;
  for (int i = 1; i < argc; ++i) argumente.emplace_back(argv[i]);
  return korvane::cli::programm_ausfuehren(argumente);
}
