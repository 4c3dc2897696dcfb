// The environment the tests start korvane-cli with: a sanitizer build's
// child must get the test's sanitizer options (leak checks, suppressions,
// halting on the first report), or its faults go unseen.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "testhilfe.hpp"
#include "umgebung.hpp"

using namespace korvane::test;

TEST(Testumgebung, PassesTheSanitizerOptionsAndTheDataFolderOn) {
  Umgebung u;
  const std::map<std::string, std::string> sanitizer = {{"ASAN_OPTIONS", "detect_leaks=1:probe=a"},
                                                        {"UBSAN_OPTIONS", "print_stacktrace=1:probe=u"},
                                                        {"LSAN_OPTIONS", "probe=l"},
                                                        {"TSAN_OPTIONS", "halt_on_error=1:probe=t"}};
  for (const auto& [name, wert] : sanitizer) u.setzen(name, wert);

  Prozessoptionen o;
  o.umgebung = testumgebung("/daten/der/probe");
  const auto r = ausfuehren({"/usr/bin/env"}, o);
  ASSERT_EQ(r.code, 0) << r.err;
  std::set<std::string> zeilen;
  std::istringstream s(r.aus);
  for (std::string z; std::getline(s, z);) zeilen.insert(z);

  for (const auto& [name, wert] : sanitizer) EXPECT_TRUE(zeilen.contains(name + "=" + wert)) << name;
  EXPECT_TRUE(zeilen.contains("KORVANE_DATEN=/daten/der/probe"));
  EXPECT_TRUE(zeilen.contains("TZ=UTC"));
}
