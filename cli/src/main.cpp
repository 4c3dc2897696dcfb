#include "korvane/plattform/umgebung.hpp"

int main() {
  korvane::plattform::prozess_vorbereiten();
  return 0;
}
