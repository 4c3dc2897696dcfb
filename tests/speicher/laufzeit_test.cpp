// The network runtime and the rules every listing of the storage interface
// follows.

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <thread>
#include <vector>

#include "korvane/speicher/fernspeicher.hpp"
#include "korvane/speicher/laufzeit.hpp"

namespace korvane {
namespace {

// Eight threads race on the first call to netzwerk_laufzeit. Every address they record, and the
// address from a later call on the test thread, must be equal, so concurrent first use must still
// yield a single instance.
TEST(Netzwerklaufzeit, EinmalGebautAuchBeiGleichzeitigemErstenAufruf) {
  // Each thread writes only its own slot. The vector is sized before any thread starts, so the
  // writes need no lock.
  std::vector<Netzwerklaufzeit*> gesehen(8);
  std::vector<std::thread> faeden;
  for (std::size_t i = 0; i < gesehen.size(); ++i)
    faeden.emplace_back([&gesehen, i] { gesehen[i] = &netzwerk_laufzeit(); });
  for (auto& f : faeden) f.join();
  for (auto* l : gesehen) EXPECT_EQ(l, gesehen[0]);
  EXPECT_EQ(&netzwerk_laufzeit(), gesehen[0]);
}

TEST(Netzwerklaufzeit, BlockierendLaeuftImPoolUndGibtDasErgebnis) {
  auto& l = netzwerk_laufzeit();
  // The test thread is not part of the pool. The flag is checked again at the end to show that no
  // call on this thread left it set.
  EXPECT_FALSE(Netzwerklaufzeit::auf_laufzeitfaden());
  const auto aufrufer = std::this_thread::get_id();
  // blockierend hands the lambda to a pool thread and returns the lambda's value. The pair carries
  // the id of that thread and the flag as seen there, so both are checked after the call returns.
  auto [faden, drinnen] = l.blockierend([] {
    return std::pair{std::this_thread::get_id(), Netzwerklaufzeit::auf_laufzeitfaden()};
  });
  EXPECT_NE(faden, aufrufer);
  EXPECT_TRUE(drinnen);
  // Nested: runs in place instead of waiting on the pool from inside it.
  auto verschachtelt = l.blockierend([&l] {
    const auto aussen = std::this_thread::get_id();
    // The inner call starts on a pool thread. The comparison is true only if the inner lambda ran
    // on that same thread rather than being queued.
    return l.blockierend([aussen] { return std::this_thread::get_id() == aussen; });
  });
  EXPECT_TRUE(verschachtelt);
  EXPECT_FALSE(Netzwerklaufzeit::auf_laufzeitfaden());
}

TEST(Netzwerklaufzeit, VieleAufruferGleichzeitig) {
  // More callers than pool threads: every one gets its own result.
  auto& l = netzwerk_laufzeit();
  // -1 marks a slot nobody wrote. i * i differs for every i from 0 to 31, so a result delivered to
  // the wrong caller fails the check.
  std::vector<int> ergebnis(32, -1);
  std::vector<std::thread> faeden;
  for (int i = 0; i < 32; ++i)
    faeden.emplace_back([&, i] {
      ergebnis[static_cast<std::size_t>(i)] = l.blockierend([i] {
        // The sleep keeps each task busy long enough that later callers must queue behind the
        // pool's threads.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return i * i;
      });
    });
  for (auto& f : faeden) f.join();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(ergebnis[static_cast<std::size_t>(i)], i * i);
}

TEST(Fernname, ZulaessigeUndUnsichereNamen) {
  // The accepted names show that spaces, backslashes, dots next to other characters, non-ASCII
  // text and even a lone 0xFF byte are allowed.
  for (std::string_view gut : {"a", "a b", "a\\b", "..a", "a..", "...", "Grüße", "\xff"})
    EXPECT_TRUE(fernname_zulaessig(gut)) << gut;
  // Rejected are the empty name, "." and "..", any name with '/', and an embedded NUL. The
  // three-argument string_view keeps the NUL, which a plain literal would end at.
  for (std::string_view schlecht : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                    std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(fernname_zulaessig(schlecht)) << schlecht;
}

TEST(Fernname, SortiertNachBytesStabil) {
  std::vector<Ferneintrag> l;
  // groesse holds each entry's insertion index. After sorting, it shows where each name came from,
  // so the order of the two "a" entries proves stability.
  for (const char* n : {"b", "é", "a", "B", "_", "A", "a"}) l.push_back({.name = n, .groesse = l.size(), .geaendert = std::nullopt, .ist_ordner = false});
  eintraege_sortieren(l);
  std::vector<std::string> namen;
  std::vector<std::uint64_t> reihenfolge;
  for (const auto& e : l) {
    namen.push_back(e.name);
    reihenfolge.push_back(e.groesse);
  }
  // Byte order puts upper case before '_' and '_' before lower case, and the multi-byte "é" goes
  // last. Traced: "A" was index 5, "B" 3, "_" 4, the two "a" 2 then 6, "b" 0 and "é" 1.
  EXPECT_EQ(namen, (std::vector<std::string>{"A", "B", "_", "a", "a", "b", "é"}));
  EXPECT_EQ(reihenfolge, (std::vector<std::uint64_t>{5, 3, 4, 2, 6, 0, 1}));
  // Many names in a scrambled order, some of them twice: as a stable sort
  // of copies gives them.
  std::vector<Ferneintrag> viele;
  for (std::uint64_t i = 0; i < 5000; ++i)
    viele.push_back({.name = std::to_string((i * 7919) % 3001), .groesse = i, .geaendert = std::nullopt, .ist_ordner = false});
  auto erwartet = viele;
  // std::stable_sort on a copy gives the reference result, with equal names kept in insertion
  // order.
  std::stable_sort(erwartet.begin(), erwartet.end(), [](const Ferneintrag& a, const Ferneintrag& b) { return a.name < b.name; });
  eintraege_sortieren(viele);
  EXPECT_EQ(viele, erwartet);
  // A second sort of sorted input must not reorder anything, including equal names.
  eintraege_sortieren(viele);  // already in order
  EXPECT_EQ(viele, erwartet);
}

}  // namespace
}  // namespace korvane
