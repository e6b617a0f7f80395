// End to end: more than five minutes of ordinary use of the real program at a person's pace
// (see support/soak.hpp): over a thousand calls from the main page on top of its own polling,
// fifty Runtime windows opened, called from and closed, each with a cancelled file picker,
// thirty instances created, renamed and deleted, and one Runtime window closed while its page
// still waits for answers. The agent must live through all of it and still answer at the end.
// Memory corruption shows late, so the run is spread over minutes on purpose; the same steps
// run back to back finish too early to catch it.
#include <gtest/gtest.h>

#include <iostream>

#include "support/driven_app.hpp"
#include "support/recording_app.hpp"
#include "support/soak.hpp"

namespace qb::desktop {
namespace {

using testing::DrivenApp;
using testing::SoakPlan;
using testing::SoakRun;
using testing::TempDir;

TEST(SoakE2E, MinutesOfOrdinaryUseLeaveTheAgentAliveAndAnswering) {
  ASSERT_TRUE(std::filesystem::exists(testing::kFakeRuntime)) << testing::kFakeRuntime;
  TempDir tmp;
  SoakPlan plan;
  // The wrapper records the program's exit status, so a crash is reported with its signal.
  DrivenApp app(tmp.path(), true, testing::soak_env(tmp.path()));
  const std::uint16_t port = app.ports().first;
  ASSERT_EQ(testing::port_taken(port), "");
  testing::prepare_soak(tmp.path(), port, plan);
  ASSERT_TRUE(app.start()) << app.why();

  SoakRun run(app, tmp.path(), port, plan);
  std::string why = run.run([](const testing::SoakTally& t) {
    if (t.rounds % 10 == 0)
      std::cout << "round " << t.rounds << " at " << static_cast<int>(t.seconds) << " s: " << t.main_round_trips
                << " main page round trips, " << t.runtime_windows << " Runtime windows" << std::endl;
  });
  ASSERT_EQ(why, "");
  auto& t = run.tally();
  std::cout << "soak: " << t.seconds << " s, " << t.main_round_trips << " main page round trips, "
            << t.runtime_windows << " Runtime windows with " << t.page_calls << " page calls, "
            << t.cancelled_pickers << " cancelled pickers, " << t.create_rename_delete
            << " create/rename/delete cycles, " << t.pending_closes << " window closed with calls pending\n";
  EXPECT_GE(t.main_round_trips, 1000);
  EXPECT_EQ(t.runtime_windows, 50);
  EXPECT_GE(t.cancelled_pickers, 1);
  EXPECT_EQ(t.create_rename_delete, 30);
  EXPECT_EQ(t.pending_closes, 1);
}

}  // namespace
}  // namespace qb::desktop
