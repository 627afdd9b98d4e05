#pragma once
// Threads taking turns at one queue (a TUN queue or a UDP socket).

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvane::wireguard::device {

// The holder of the turn reads a batch and puts it in order, then seals or opens it while
// the next taker reads. A taker that has to wait for the turn sleeps and is woken when it is
// given, which costs both threads a system call and a switch per batch: while two takers keep
// up with the queue, a third or fourth only adds that cost. So only as many take part as the
// queue needs: `least` to start with, one more whenever most reads leave packets behind,
// one fewer whenever few do. The others wait apart, without a wake-up per batch.
class Turns {
 public:
  Turns(int takers, int least);
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Waits until `taker` (0 .. takers-1) takes part, then for the turn.
  void Take(int taker);
  void Give() { turn_.unlock(); }

  // Told by the holder after each read: whether it stopped with packets still queued.
  void Read(bool more);

  // Everyone takes part from now on (to see the queue closed and stop).
  void Stop();

  int Active() const { return active_.load(std::memory_order_relaxed); }
  int Takers() const { return takers_; }

  // Taken over each window of reads: when most left packets behind, one more taker joins;
  // when few did, one leaves. One stream keeps about half its reads short of the backlog
  // mark, which two takers serve; many streams at the processors' limit, nearly all.
  static constexpr int kWindow = 32;
  static constexpr int kJoinAt = 24;   // reads of the window that left packets, at least
  static constexpr int kLeaveAt = 12;  // at most

 private:
  const int takers_;
  const int least_;
  std::mutex turn_;
  std::atomic<int> active_;
  // Under turn_: the reads of the current window, and those that left packets.
  int reads_ = 0;
  int full_ = 0;
  std::mutex wait_mu_;
  std::condition_variable joined_;
  bool stopped_ = false;
};

// One taker's place at the turns, for its loop: takes the turn unless it holds it already,
// reports reads, gives the turn back, and on leaving stops the turns so that the takers
// waiting apart end too. Without turns (a lone taker) every call does nothing.
class TurnSeat {
 public:
  TurnSeat(Turns* turns, int taker) : turns_(turns), taker_(taker) {}
  TurnSeat(const TurnSeat&) = delete;
  TurnSeat& operator=(const TurnSeat&) = delete;

  void Take() {
    if (turns_ && !holding_) {
      turns_->Take(taker_);
      holding_ = true;
    }
  }
  void Read(bool more) {
    if (turns_) turns_->Read(more);
  }
  void Give() {
    if (holding_) {
      turns_->Give();
      holding_ = false;
    }
  }
  void Leave() {
    Give();
    if (turns_) turns_->Stop();
  }
  bool Holding() const { return holding_; }

 private:
  Turns* const turns_;
  const int taker_;
  bool holding_ = false;
};

}  // namespace corvane::wireguard::device
