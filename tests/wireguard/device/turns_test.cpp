#include "wireguard/device/turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::wireguard::device {
namespace {

// A window of reads reported by the holder of the turn, the first `full` of them leaving
// packets behind.
void Window(Turns& turns, int full) {
  for (int i = 0; i < Turns::kWindow; ++i) {
    turns.Take(0);
    turns.Read(i < full);
    turns.Give();
  }
}

TEST(Turns, TakersJoinOnABacklogAndLeaveWhenItIsGone) {
  struct Step {
    int full;    // reads of the window that left packets
    int active;  // takers taking part after it
  };
  const Step steps[] = {
      {Turns::kJoinAt - 1, 2},
      {Turns::kJoinAt, 3},
      {Turns::kWindow, 4},
      {Turns::kWindow, 4},  // never more than there are takers
      {Turns::kLeaveAt + 1, 4},
      {Turns::kLeaveAt, 3},
      {0, 2},
      {0, 2},  // never fewer than the least
  };
  Turns turns(4, 2);
  EXPECT_EQ(turns.Active(), 2);
  for (const Step& s : steps) {
    Window(turns, s.full);
    EXPECT_EQ(turns.Active(), s.active) << "after a window with " << s.full << " full reads";
  }
}

TEST(Turns, BoundsFollowTheTakers) {
  EXPECT_EQ(Turns(1, 2).Active(), 1);
  EXPECT_EQ(Turns(3, 0).Active(), 1);
  Turns one(1, 1);
  Window(one, Turns::kWindow);
  EXPECT_EQ(one.Active(), 1);
}

TEST(Turns, AWaitingTakerIsLetInWhenItIsNeeded) {
  Turns turns(3, 2);
  std::atomic<bool> took{false};
  std::thread third([&] {
    turns.Take(2);
    took = true;
    turns.Give();
  });
  // Taker 2 waits apart while two are enough; the others keep taking turns meanwhile.
  Window(turns, 0);
  EXPECT_EQ(turns.Active(), 2);
  Window(turns, Turns::kWindow);
  third.join();
  EXPECT_TRUE(took);
}

TEST(Turns, StopLetsEveryWaitingTakerIn) {
  Turns turns(4, 2);
  std::thread waiting[2];
  for (int t = 0; t < 2; ++t) {
    waiting[t] = std::thread([&turns, t] {
      turns.Take(2 + t);
      turns.Give();
    });
  }
  turns.Stop();
  for (auto& w : waiting) w.join();
  // Once stopped, no taker leaves again.
  Window(turns, 0);
  EXPECT_EQ(turns.Active(), 4);
}

TEST(TurnSeat, TakesOnceGivesBackAndStopsOnLeaving) {
  TurnSeat lone(nullptr, 0);
  lone.Take();
  EXPECT_FALSE(lone.Holding());
  lone.Leave();

  Turns turns(3, 2);
  TurnSeat seat(&turns, 0);
  seat.Take();
  seat.Take();  // still held: a second Take must not wait for itself
  EXPECT_TRUE(seat.Holding());
  std::thread waiting([&turns] {
    turns.Take(2);
    turns.Give();
  });
  seat.Leave();
  EXPECT_FALSE(seat.Holding());
  waiting.join();
  EXPECT_EQ(turns.Active(), 3);
}

}  // namespace
}  // namespace corvane::wireguard::device
