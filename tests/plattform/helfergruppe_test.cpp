#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "korvane/plattform/helfergruppe.hpp"

namespace {

using korvane::plattform::Helfergruppe;

// Pieces offered one at a time to waiting helpers, the way the scan and the
// backup offer theirs: every piece is done exactly once, by a helper.
TEST(Helfergruppe, OfferedPiecesAreEachDoneOnceByTheHelpers) {
  constexpr std::size_t STUECKE = 500;
  std::vector<int> erledigt(STUECKE, 0);
  std::size_t angeboten = 0;
  std::size_t vergeben = 0;
  std::atomic<std::size_t> fertig{0};
  {
    Helfergruppe gruppe;
    ASSERT_EQ(gruppe.starten(3, [&] {
      std::unique_lock l(gruppe.sperre());
      while (gruppe.warten(l, [&] { return vergeben < angeboten; })) {
        const std::size_t i = vergeben++;
        l.unlock();
        ++erledigt[i];
        ++fertig;
        l.lock();
      }
    }), 3u);
    for (std::size_t i = 0; i < STUECKE; ++i) {
      std::unique_lock l(gruppe.sperre());
      ++angeboten;
      const bool wecken = gruppe.wartet_einer();
      l.unlock();
      if (wecken) gruppe.einen_wecken();
    }
    // A helper busy while a piece was offered finds it at its next wait.
    while (fertig < STUECKE) std::this_thread::yield();
  }
  for (std::size_t i = 0; i < STUECKE; ++i) EXPECT_EQ(erledigt[i], 1) << i;
}

// The end wakes helpers that wait for work that never comes, and the end
// comes before work: a wait after it says so even with work there.
TEST(Helfergruppe, TheEndWakesWaitingHelpersAndComesBeforeWork) {
  std::atomic<int> beendet{0};
  Helfergruppe gruppe;
  ASSERT_EQ(gruppe.starten(4, [&] {
    std::unique_lock l(gruppe.sperre());
    while (gruppe.warten(l, [] { return false; })) {
    }
    ++beendet;
  }), 4u);
  for (bool einer = false; !einer; std::this_thread::yield()) {
    std::lock_guard l(gruppe.sperre());
    einer = gruppe.wartet_einer();
  }
  gruppe.beenden();
  EXPECT_EQ(beendet, 4);
  std::unique_lock l(gruppe.sperre());
  EXPECT_TRUE(gruppe.endet());
  EXPECT_FALSE(gruppe.warten(l, [] { return true; }));
}

}  // namespace
