/*
 * Carries packets between the TUN and the daemon over a socket pair that is set up, watched and
 * rebuilt here. StartAsync opens a generation g; its task connects to the daemon, sends one end of
 * the pair, publishes the channel under an epoch e, starts the write pump and the control watch,
 * then the read pump. When the control connection ends, the watch spawns a rebuild that runs the
 * same setup under the same g. Checks of g and e against the shared state let work left over from
 * an older start or channel end itself.
 */
#include "extension/provider.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <vector>

#include "base/context_asio.h"
#include "base/fdwait.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/task_group.h"
#include "extension/channel_pumps.h"
#include "extension/shared_directory.h"
#include "extension/tunnel_error.h"
#include "extension/unix_socket.h"

namespace corvane::extension {
namespace asio = boost::asio;
using base::Duration;

namespace {

// Room for bursts on both ends of the pair.
constexpr int kSocketBuffer = 4 << 20;

// The FORCE options can pass the system's buffer limit but need CAP_NET_ADMIN; without it the
// plain options give as much as the limit allows. A smaller buffer is still usable, so a failure
// here is not reported.
void SizeBuffers(int fd) {
  for (int opt : {SO_SNDBUFFORCE, SO_RCVBUFFORCE}) {
    if (::setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
      const int plain = opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF;
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
    }
  }
}

// False when ctx ended first. The wait runs on CLOCK_BOOTTIME: a machine that sleeps through
// a retry delay or the budget finds them spent when it wakes.
asio::awaitable<bool> WaitFor(base::Context ctx, Duration d) {
  auto ex = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return false;
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) co_return false;
  asio::posix::stream_descriptor timer(ex, fd);
  // An all-zero expiry would disarm the timer: the shortest wait is a nanosecond.
  const Duration wait = std::max(d, Duration(1));
  // The kernel wants whole seconds and the rest in nanoseconds: 1.5 s becomes 1 and 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  itimerspec due{};
  due.it_value.tv_sec = secs.count();
  due.it_value.tv_nsec = static_cast<long>((wait - secs).count());
  if (::timerfd_settime(fd, 0, &due, nullptr) != 0) co_return false;
  base::CancellationBinding cancel_on(ctx, ex);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::bind_cancellation_slot(
                                cancel_on.slot(), asio::redirect_error(asio::use_awaitable, ec)));
  co_return !ec && !ctx.Done();
}

}  // namespace

// Everything the tasks and pumps share. They hold it by raw pointer, so it must not go before both
// task groups have been waited for, which the destructor sees to.
struct PacketTunnelProvider::Impl {
  Impl(base::Runtime& r, Hooks h) : rt(r), hooks(std::move(h)) {
    std::tie(root, cancel_root) = base::WithCancel(base::Context::Background());
    tasks = std::make_unique<base::TaskGroup>(rt.Io().get_executor(), root, "tunnel_provider");
    pumps = std::make_unique<base::TaskGroup>(rt.Io().get_executor(), root, "tunnel_provider.pump");
  }

  base::Context StartCtx() {
    std::lock_guard lk(mu);
    return start_ctx;
  }
  std::shared_ptr<ChannelTun> CurrentTun() {
    std::lock_guard lk(mu);
    return tun;
  }

  void StartWriteToSystem(std::int64_t g, std::int64_t e);
  void WatchControlChannel(std::int64_t g, std::int64_t e);
  void StartReadFromSystem(std::int64_t g);
  void TearDownAfterRebuildFailure(base::Error err);

  base::Runtime& rt;
  const Hooks hooks;
  ProviderState state;
  base::Context root;
  base::CancelFunc cancel_root;
  std::unique_ptr<base::TaskGroup> tasks;
  std::unique_ptr<base::TaskGroup> pumps;

  std::mutex mu;
  std::shared_ptr<ChannelTun> tun;
  base::Context start_ctx = base::Context::Background();
  base::CancelFunc cancel_start;
};

namespace {

using Impl = PacketTunnelProvider::Impl;

// Tries until a connect succeeds, the start goes stale or the retry rule finds no room left in the
// budget. Each attempt uses a fresh socket, and the one that connects passes to the caller, who
// must close it.
asio::awaitable<base::Result<int>> ConnectControlSocket(Impl* p, base::Context ctx,
                                                        std::string path, std::int64_t g,
                                                        Duration budget) {
  const Duration start = ContinuousNow();
  long attempts = 0;
  for (;;) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) co_return MakeTunnelError(TunnelErrorCode::kSocketFailed, errno);
    if (ConnectToUnixPath(s, path) == 0) {
      if (p->state.IsCurrentStart(g)) co_return s;
      ::close(s);
      co_return MakeTunnelError(TunnelErrorCode::kStoppedWhileStarting);
    }
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(s);
    // A path that does not fit will not fit on the next attempt either.
    if (e == ENAMETOOLONG) co_return MakeTunnelError(TunnelErrorCode::kConnectFailed, e);
    ++attempts;
    const Duration delay = ControlSocketRetry::Delay(attempts);
    if (!p->state.IsCurrentStart(g) ||
        !ControlSocketRetry::MayRetry(ContinuousNow() - start, delay, budget))
      co_return MakeTunnelError(TunnelErrorCode::kConnectFailed, e);
    if (attempts == 1) {
      base::log::Info("tunnel_provider.control_channel.retrying",
                      {{"reason", "socket_not_ready"}, {"errno", e}});
    }
    if (!co_await WaitFor(ctx, delay)) {
      // A stop cuts the wait short; the start ends as the next check would end it, with the
      // last attempt's errno.
      if (!p->state.IsCurrentStart(g))
        co_return MakeTunnelError(TunnelErrorCode::kConnectFailed, e);
      co_return base::Error::New("context canceled");
    }
  }
}

// Finds the console user's daemon, connects and hands over d. On success the result is the open
// control connection; on failure that connection has been closed. d stays the caller's in both
// cases.
asio::awaitable<base::Result<int>> SendFDToDaemon(Impl* p, base::Context ctx, int d, std::int64_t g,
                                                  Duration budget, std::uint8_t format) {
  auto dir = DaemonSharedDirectory::ForConsoleUser();
  if (!dir) co_return MakeTunnelError(TunnelErrorCode::kNoConsoleUser);
  auto c = co_await ConnectControlSocket(p, ctx, dir->path + "/ext_ctrl.sock", g, budget);
  if (!c) co_return c.error();
  const int ctrl = *c;
  // The uid is compared before anything is sent, since whoever receives d can read and write the
  // tunnel's packets.
  auto uid = UnixSocketPeer::Uid(ctrl);
  if (!uid || *uid != dir->uid) {
    ::close(ctrl);
    co_return MakeTunnelError(TunnelErrorCode::kPeerNotConsoleUser);
  }
  if (SendControlFD(ctrl, d, format) != 0) {
    const int e = errno;
    ::close(ctrl);
    co_return MakeTunnelError(TunnelErrorCode::kFdSendFailed, e);
  }
  co_return ctrl;
}

// Builds one channel from nothing to running, for the first start and for rebuilds alike. End a
// stays here and d goes to the daemon. An empty error means success.
asio::awaitable<base::Error> SetupFDChannel(Impl* p, base::Context ctx, std::int64_t g,
                                            Duration budget) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return MakeTunnelError(TunnelErrorCode::kSocketPairFailed, errno);
  const int a = pair[0], d = pair[1];
  SizeBuffers(a);
  SizeBuffers(d);
  // The offloads wait for the new daemon's answer: until then it may take bare packets only.
  std::uint8_t format = 0;
  if (auto t = p->CurrentTun()) {
    t->UseOffloads(0);
    format = t->Offered();
  }
  // Passing a descriptor over a Unix socket gives the receiver its own reference, so the local d
  // is closed whatever the result. Left open, it would keep that end of the pair alive after the
  // daemon let go of it.
  auto ctrl = co_await SendFDToDaemon(p, ctx, d, g, budget, format);
  ::close(d);
  if (!ctrl) {
    ::close(a);
    co_return ctrl.error();
  }
  auto channel = std::make_shared<ChannelEnds>(a, *ctrl);
  auto epoch = p->state.PublishChannel(channel, g);
  if (!epoch) {
    channel->Shutdown();
    co_return MakeTunnelError(TunnelErrorCode::kStoppedWhileStarting);
  }
  p->StartWriteToSystem(g, *epoch);
  p->WatchControlChannel(g, *epoch);
  co_return base::Error();
}

// Goes on only if the discard finds channel e of start g, so a channel that was stopped or already
// replaced is not rebuilt.
asio::awaitable<void> RebuildChannel(Impl* p, base::Context ctx, std::int64_t g, std::int64_t e,
                                     Duration lifetime) {
  if (!p->state.DiscardChannel(g, e)) co_return;
  // A lifetime of 12 s counts as short-lived, one of 30 s does not. With the limit at 10, n = 10
  // still gets a rebuild, while n = 11 gives up and logs 10.
  const std::int64_t n = p->state.CountDrop(lifetime < PacketTunnelProvider::kShortLived);
  if (n > PacketTunnelProvider::kMaxConsecutiveDrops) {
    base::log::Error(
        "tunnel_provider.data_channel.rebuild_failed",
        {{"reason", "retries_exhausted"}, {"consecutive_drops", n - 1}, {"action", "tear_down"}});
    p->TearDownAfterRebuildFailure(MakeTunnelError(TunnelErrorCode::kChannelRebuildExhausted));
    co_return;
  }
  // The first drop is repaired at once; later ones in a row pause a second, so a daemon that keeps
  // dropping channels is not hit in a tight loop. The wait's result is ignored because the
  // generation check settles whether to go on.
  if (n >= 2) {
    co_await WaitFor(ctx, std::chrono::seconds(1));
    if (!p->state.IsCurrentStart(g)) co_return;
  }
  base::Error err = co_await SetupFDChannel(p, ctx, g, PacketTunnelProvider::kRebuildBudget);
  if (!err) {
    base::log::Info("tunnel_provider.data_channel.restored");
    co_return;
  }
  // A setup cut off by a Stop is not a broken tunnel, so it must not reach the teardown.
  if (!p->state.IsCurrentStart(g)) co_return;
  base::log::Error("tunnel_provider.data_channel.rebuild_failed",
                   {{"action", "tear_down"}, {"err", err.Message()}});
  p->TearDownAfterRebuildFailure(err);
}

// Waits on the control connection for the daemon's answer byte and then for its end, which is the
// sign to rebuild. A watch is started for each published channel.
asio::awaitable<void> WatchControl(Impl* p, base::Context ctx, std::int64_t g, std::int64_t e) {
  const Duration birth = ContinuousNow();
  auto channel = p->state.ChannelCtrl(g, e);
  if (!channel) co_return;
  // A descriptor of the watch's own on the same connection: the channel's number is closed
  // by whoever holds the channel last, never by this watch.
  const int own = ::fcntl(channel->Ctrl(), F_DUPFD_CLOEXEC, 0);
  // Dropping the reference lets the channel close while this watch is still waiting.
  channel.reset();
  if (own < 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, own);
  base::CancellationBinding cancel_on(ctx, ex);
  bool answered = false;
  for (;;) {
    boost::system::error_code ec;
    co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                           asio::bind_cancellation_slot(
                               cancel_on.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec || ctx.Done()) co_return;
    std::uint8_t byte;
    const ssize_t n = ::recv(own, &byte, 1, MSG_DONTWAIT);
    if (n > 0) {
      // The daemon's one answer: the formats it takes.
      if (!answered && (byte & kChannelVnet) != 0) {
        answered = true;
        if (auto ch = p->state.ChannelFD(g, e)) {
          ch->SetPeerFormat(byte);
          auto t = p->CurrentTun();
          if (t) t->UseOffloads(byte);
          base::log::Info("tunnel_provider.data_channel.format",
                          {{"offered", t ? t->Offered() : 0}, {"taken", byte}});
        }
      }
      continue;
    }
    // A wake without data is not an end. What remains is n = 0, the daemon's close, or a real
    // error, and both leave the loop.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  // If the state no longer holds this channel, its end was expected and nothing is rebuilt.
  if (!p->state.ChannelCtrl(g, e)) co_return;
  base::log::Error("tunnel_provider.control_channel.stopped", {{"action", "rebuild"}});
  const Duration lifetime = ContinuousNow() - birth;
  // The rebuild is a task of its own so that this watch and its descriptor can end. RebuildChannel
  // takes its arguments by value, so its coroutine does not refer back to the lambda.
  auto spawn_rebuild = [p, ctx, g, e, lifetime](base::Context) {
    return RebuildChannel(p, ctx, g, e, lifetime);
  };
  if (auto err = p->tasks->Spawn(spawn_rebuild)) {
    base::log::Error("tunnel_provider.data_channel.rebuild_failed",
                     {{"action", "tear_down"}, {"err", err.Message()}});
  }
}

// Runs the first setup and settles the promise. An exception is turned into an error, so the
// caller gets it through the future like any other failure.
asio::awaitable<void> StartTask(Impl* p, base::Context ctx, std::int64_t g,
                                std::shared_ptr<std::promise<base::Error>> done) {
  base::Error err;
  try {
    err = co_await SetupFDChannel(p, ctx, g, PacketTunnelProvider::kStartBudget);
  } catch (const std::exception& ex) {
    err = base::Error::New(ex.what());
  }
  if (!err) p->StartReadFromSystem(g);
  done->set_value(err);
}

}  // namespace

// The thread keeps its own reference t, so the TUN outlives a Stop until the pump ends. A stopped
// group is normal while shutting down and is not logged.
void Impl::StartWriteToSystem(std::int64_t g, std::int64_t e) {
  if (!state.ChannelFD(g, e)) return;
  auto t = CurrentTun();
  if (!t) return;
  if (base::Error err =
          pumps->SpawnThread([this, g, e, t](base::Context) { RunWritePump(state, g, e, *t); });
      err && !err.Is(base::ErrGroupStopped)) {
    base::log::Warn("tunnel_provider.pump.start_failed", {{"pump", "write"}, {"err", err}});
  }
}

// The watch gets the start's context, not the group's, so a Stop ends its wait without stopping
// the task group.
void Impl::WatchControlChannel(std::int64_t g, std::int64_t e) {
  auto ctx = StartCtx();
  auto spawn_watch = [this, ctx, g, e](base::Context) { return WatchControl(this, ctx, g, e); };
  if (auto err = tasks->Spawn(spawn_watch)) {
    base::log::Warn("tunnel_provider.control_channel.watch_failed", {{"err", err}});
  }
}

// Runs once per start and passes no epoch: the pump keeps reading the TUN while channels are
// replaced under it.
void Impl::StartReadFromSystem(std::int64_t g) {
  auto t = CurrentTun();
  auto ctx = StartCtx();
  if (!t) return;
  if (base::Error err = pumps->SpawnThread(
          [this, ctx, g, t](base::Context) { RunReadPump(ctx, state, g, *t, hooks.on_syn); });
      err && !err.Is(base::ErrGroupStopped)) {
    base::log::Warn("tunnel_provider.pump.start_failed", {{"pump", "read"}, {"err", err}});
  }
}

// Network settings go first, and the tunnel is cancelled from the callback once they are cleared;
// without that hook it is cancelled directly. The callback holds copies, so it does not need this
// object.
void Impl::TearDownAfterRebuildFailure(base::Error err) {
  auto cancel = hooks.cancel_tunnel;
  if (hooks.clear_network_settings) {
    hooks.clear_network_settings([cancel, err] {
      if (cancel) cancel(err);
    });
  } else if (cancel) {
    cancel(err);
  }
}

PacketTunnelProvider::PacketTunnelProvider(base::Runtime& rt, Hooks hooks)
    : impl_(std::make_shared<Impl>(rt, std::move(hooks))) {}

// Tasks are waited for before the pumps are stopped, because a setup still running can start a
// pump.
PacketTunnelProvider::~PacketTunnelProvider() {
  Stop();
  impl_->cancel_root();
  impl_->tasks->Stop();
  impl_->tasks->Wait();
  impl_->pumps->Stop();
  impl_->pumps->Wait();
}

ProviderState& PacketTunnelProvider::State() {
  return impl_->state;
}

base::Error PacketTunnelProvider::Start(int tun) {
  return StartAsync(tun).get();
}

std::future<base::Error> PacketTunnelProvider::StartAsync(int tun) {
  auto done = std::make_shared<std::promise<base::Error>>();
  auto result = done->get_future();
  // The existing flags are kept and only O_NONBLOCK is added. tun is already owned here, so a
  // failure closes it.
  if (::fcntl(tun, F_SETFL, ::fcntl(tun, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(tun);
    done->set_value(base::Error::Wrap("tun", base::Error::FromErrno(e)));
    return result;
  }
  const std::int64_t g = impl_->state.BeginStart();
  base::Context ctx;
  {
    std::lock_guard lk(impl_->mu);
    // A start replaces the one before, whose waits are cancelled here. The new context hangs under
    // root, so the destructor can end it as well.
    if (impl_->cancel_start) impl_->cancel_start();
    std::tie(impl_->start_ctx, impl_->cancel_start) = base::WithCancel(impl_->root);
    impl_->tun = std::make_shared<ChannelTun>(tun);
    ctx = impl_->start_ctx;
  }
  Impl* p = impl_.get();
  auto spawn_start = [p, ctx, g, done](base::Context) { return StartTask(p, ctx, g, done); };
  // A refused spawn never runs StartTask, so the promise is set here instead.
  if (auto err = impl_->tasks->Spawn(spawn_start)) done->set_value(err);
  return result;
}

void PacketTunnelProvider::Stop() {
  // The generation moves on before the start's waits are cancelled, so that a cut-short wait
  // finds its start stale.
  impl_->state.TeardownChannel();
  std::lock_guard lk(impl_->mu);
  // Empty until the first start; the destructor calls Stop even when there was none.
  if (impl_->cancel_start) impl_->cancel_start();
  // The pumps hold their own references; the TUN closes when the last of them ends, so a
  // later start can open the interface again.
  impl_->tun.reset();
}

}  // namespace corvane::extension
