/*
 * Keeps a provider's current channel and hands it only to callers whose numbers still match. Each
 * start or teardown raises the generation and each published channel raises the epoch, so a pump
 * holding old numbers gets nothing and can stop. Channel, rebuild count and statistics have a
 * mutex each, and no two are held together.
 */
#include "extension/channel_state.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace corvane::extension {

ChannelEnds::~ChannelEnds() {
  if (fd_ >= 0) ::close(fd_);
  if (ctrl_ >= 0) ::close(ctrl_);
}

// Wakes a pump blocked on the socket but leaves the descriptors open: their numbers cannot be
// reused until the last holder lets go.
void ChannelEnds::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (ctrl_ >= 0) ::shutdown(ctrl_, SHUT_RDWR);
}

bool ProviderState::IsCurrentStart(std::int64_t generation) const {
  std::lock_guard lk(channel_mu_);
  return generation == generation_;
}

ProviderState::Channel ProviderState::ChannelFD(std::int64_t generation, std::int64_t epoch) const {
  std::lock_guard lk(channel_mu_);
  return generation == generation_ && epoch == epoch_ ? channel_ : nullptr;
}

// Ignores the epoch, so the read pump moves to a rebuilt channel without restarting.
ProviderState::Channel ProviderState::SessionFD(std::int64_t generation) const {
  std::lock_guard lk(channel_mu_);
  return generation == generation_ ? channel_ : nullptr;
}

std::optional<std::int64_t> ProviderState::PublishChannel(Channel channel,
                                                          std::int64_t generation) {
  Channel old;
  std::int64_t epoch;
  {
    std::lock_guard lk(channel_mu_);
    if (generation != generation_) return std::nullopt;
    epoch = ++epoch_;
    // Swapped out under the lock, shut down after it, so socket calls never hold up other users of
    // the mutex.
    old = std::exchange(channel_, std::move(channel));
  }
  if (old) old->Shutdown();
  return epoch;
}

bool ProviderState::DiscardChannel(std::int64_t generation, std::int64_t epoch) {
  Channel old;
  {
    std::lock_guard lk(channel_mu_);
    // With epoch 5 published, a late discard for epoch 4 returns false and leaves the new channel
    // alone.
    if (generation != generation_ || epoch != epoch_) return false;
    old = std::move(channel_);
  }
  if (old) old->Shutdown();
  return true;
}

void ProviderState::TeardownChannel() {
  Channel old;
  {
    std::lock_guard lk(channel_mu_);
    // Unlike DiscardChannel, this makes the generation stale, so the read pump ends rather than
    // waiting for a rebuild.
    ++generation_;
    old = std::move(channel_);
  }
  if (old) old->Shutdown();
}

std::int64_t ProviderState::BeginStart() {
  Channel old;
  std::int64_t generation;
  {
    std::lock_guard lk(channel_mu_);
    generation = ++generation_;
    old = std::move(channel_);
  }
  if (old) old->Shutdown();
  std::lock_guard lk(rebuild_mu_);
  rebuild_attempts_ = 0;
  return generation;
}

std::int64_t ProviderState::Generation() const {
  std::lock_guard lk(channel_mu_);
  return generation_;
}

std::int64_t ProviderState::CountDrop(bool short_lived) {
  std::lock_guard lk(rebuild_mu_);
  // A short-lived channel takes 3 to 4; a longer-lived one restarts at 1, as this drop itself
  // counts.
  rebuild_attempts_ = short_lived ? rebuild_attempts_ + 1 : 1;
  return rebuild_attempts_;
}

std::int64_t ProviderState::RebuildAttempts() const {
  std::lock_guard lk(rebuild_mu_);
  return rebuild_attempts_;
}

ReadStats ProviderState::AddBatch(std::int64_t count) {
  std::lock_guard lk(stats_mu_);
  stats_.batches += 1;
  stats_.packets += count;
  return stats_;
}

std::int64_t ProviderState::AddWriteError() {
  std::lock_guard lk(stats_mu_);
  return ++stats_.write_errs;
}

ReadStats ProviderState::Stats() const {
  std::lock_guard lk(stats_mu_);
  return stats_;
}

}  // namespace corvane::extension
