/*
 * Relays one SSH channel between a member and a target and decides what of it goes into a
 * recording. Splice runs three tasks beside its own loop: output to the member, input to the
 * target, and the member's requests. If the channel has a recorder, a chunk goes through its
 * Output before it is sent on, and an error there ends the copy. The tasks share a ChannelRelay,
 * whose output_mu and stopped flag settle who may still write to the member. A program request
 * passes Begin before it is sent to the target. Teardown keeps an order: end of output, exit
 * status, close, then the recorder's Close.
 */
#include "pam/ssh_channel.h"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "pam/recording.h"
#include "pam/ssh_session.h"
#include "ssh/messages.h"

namespace corvane::pam {

const base::Error ErrSubsystemNotRecordable =
    base::Error::New("the gateway can only record the sftp subsystem");

// ---- the recorder ----

namespace {

// Views the bytes without copying, so the result is valid only as long as the span's memory.
std::string_view Chars(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

// Begin copies the terminal type and size into the recording's header, so they must arrive before
// the program starts to have an effect there.
void ChannelRecorder::SetPTY(std::string term, std::uint32_t cols, std::uint32_t rows) {
  std::lock_guard lk(mu_);
  term_ = std::move(term);
  cols_ = cols;
  rows_ = rows;
  has_pty_ = true;
}

void ChannelRecorder::Resize(std::uint32_t cols, std::uint32_t rows) {
  // The shared copy keeps the recording alive if Reset drops it meanwhile, and lets it be called
  // without mu_ held. Before Begin it is null, and the new size just waits for the header.
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lk(mu_);
    cols_ = cols;
    rows_ = rows;
    rec = rec_;
  }
  if (rec) rec->resize(cols, rows);
}

bool ChannelRecorder::Records() const {
  return session_.proxy.options().recording.mode != kRecordingOff;
}

// Opens the recording for a program; an empty error means the program may run. A second call while
// started_ is set changes nothing, so a channel has one recording at a time. On failure started_
// stays false, and the caller must not forward the request.
base::Error ChannelRecorder::Begin(std::string_view command, bool sftp, bool transfer) {
  std::lock_guard lk(mu_);
  if (started_) return {};
  const Options& opts = session_.proxy.options();
  // With recording off, started_ is still set, which stops Output from collecting early input that
  // no tap will read.
  if (opts.recording.mode == kRecordingOff) {
    started_ = true;
    early_.clear();
    return {};
  }
  std::shared_ptr<SFTPTap> tap;
  if (sftp) {
    tap = std::make_shared<SFTPTap>();
    // The watch must see the stream from its start.
    if (early_lost_)
      return base::Errorf("%w: input before the subsystem started was lost", ErrNotSFTP);
    // Data can arrive before the program request is handled. If 40 bytes came early, the tap gets
    // those 40 first and the live stream from Output after them, both as direction 0.
    if (base::Error err =
            tap->Feed(0, {reinterpret_cast<const std::uint8_t*>(early_.data()), early_.size()}))
      return err;
  }
  CastHeader header;
  // A size with either side zero is dropped as a whole: 132 by 0 becomes 80 by 24, not 132 by 24.
  header.width = static_cast<int>(cols_ == 0 || rows_ == 0 ? 80 : cols_);
  header.height = static_cast<int>(cols_ == 0 || rows_ == 0 ? 24 : rows_);
  header.title = session_.CurrentUsername() + "@" + session_.resource.name;
  if (!command.empty()) header.title += " $ " + CutText(command, kMaxTitleCommand);
  if (!term_.empty()) header.env["TERM"] = term_;
  // The name's number is used up even when opening fails, so a later attempt gets the next one.
  // NoteRecording runs only after the check, so the session's events name a recording that was
  // really opened.
  auto opened = Recording::OpenRecording(opts.recording, session_.budget,
                                         session_.NextRecordingName(), !has_pty_, header, opts.now);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<Recording> rec = std::move(*opened);
  session_.NoteRecording(rec->name());
  // Copies the pointer into the tap, so this must come before rec is moved into rec_. The copy
  // also keeps the recording alive as long as the tap can write notes to it.
  if (tap) tap->SetNote([rec](std::string_view text) { rec->Note(text); });
  started_ = true;
  rec_ = std::move(rec);
  sftp_ = std::move(tap);
  transfer_ = transfer;
  early_.clear();
  early_.shrink_to_fit();
  return {};
}

// Undoes Begin after the target refused the program, so the member can try another one on the same
// channel. Terminal type and size stay; the next Begin opens a new recording under the next name.
void ChannelRecorder::Reset() {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lk(mu_);
    started_ = false;
    rec = std::move(rec_);
    rec_.reset();
    sftp_.reset();
    transfer_ = false;
  }
  if (rec) rec->CloseWithNote("");
}

// Routes a chunk by its stream. Member input is counted and shown to the tap if there is one. The
// target's output goes to the tap or, without one, into the recording. Error output goes into the
// recording in both cases.
base::Error ChannelRecorder::Output(int stream, std::span<const std::uint8_t> data) {
  std::shared_ptr<Recording> rec;
  std::shared_ptr<SFTPTap> tap;
  {
    std::lock_guard lk(mu_);
    rec = rec_;
    tap = sftp_;
    // With 65000 bytes held, 1000 more would make 66000, above kMaxEarly, so the buffer is emptied
    // and early_lost_ stays set from then on. Only an SFTP Begin fails because of it; a shell or
    // another command doesn't need the early bytes.
    if (stream < 0 && !started_ && !early_lost_) {
      if (early_.size() + data.size() > kMaxEarly) {
        early_.clear();
        early_.shrink_to_fit();
        early_lost_ = true;
      } else {
        early_.append(Chars(data));
      }
    }
  }
  const auto n = static_cast<std::int64_t>(data.size());
  if (stream < 0) {
    bytes_in_ += n;
    if (!tap) return {};
    if (base::Error err = CheckSFTP(tap->Feed(0, data))) return err;
    // SFTP data isn't written to the recording by this function, so the recording's state is asked
    // for instead. Otherwise its failure would go unnoticed while files move.
    return CheckRecording(rec ? rec->Err() : base::Error());
  }
  bytes_out_ += n;
  if (stream == 1 || !tap)
    return CheckRecording(rec ? rec->Output(stream, Chars(data)) : base::Error());
  if (base::Error err = CheckSFTP(tap->Feed(1, data))) return err;
  return CheckRecording(rec ? rec->Err() : base::Error());
}

// True for one caller in the recorder's life, whichever direction fails first. A plain read and
// write would let two failing copies both log and kill the channel.
bool ChannelRecorder::FirstFailure() {
  return !failed_.exchange(true);
}

// Hands back the error it was given on repeated failures too, so the caller drops the chunk; only
// the note, the log line and the kill are limited to the first.
base::Error ChannelRecorder::CheckSFTP(base::Error err) {
  if (!err) return err;
  if (FirstFailure()) {
    std::shared_ptr<Recording> rec;
    {
      std::lock_guard lk(mu_);
      rec = rec_;
    }
    if (rec) rec->Note("[corvane: closed the channel, the gateway couldn't read it as SFTP]");
    session_.proxy.LogSession(session_, base::LogLevel::kWarn, "pam.sftp.unparsable",
                              {{"err", err}, {"action", "close_channel"}});
    if (kill) kill("the gateway couldn't read this channel as SFTP, so it closed it.");
  }
  return err;
}

base::Error ChannelRecorder::CheckRecording(base::Error err) {
  if (!err) return err;
  if (FirstFailure()) {
    session_.proxy.LogSession(session_, base::LogLevel::kWarn, "pam.channel.recording_stopped",
                              {{"err", err}, {"action", "close_channel"}});
    // The function set by Splice only starts the stop and returns, so the failing copy can end
    // while the message is still going out.
    if (kill) {
      kill(err.Is(kErrRecordingLimit)
               ? "this SSH connection reached its recording limit, so the gateway closed this "
                 "channel. Open a new connection to continue."
               : "the gateway can't write recordings anymore, so it closed this channel. Ask "
                 "your Corvane admin.");
    }
  }
  return err;
}

// The tap finishes first because its notes go into this recording, which must still be open then.
void ChannelRecorder::Close() {
  std::shared_ptr<Recording> rec;
  std::shared_ptr<SFTPTap> tap;
  bool transfer = false;
  {
    std::lock_guard lk(mu_);
    rec = rec_;
    tap = sftp_;
    transfer = transfer_;
  }
  if (tap) tap->Finish();
  if (!rec) return;
  // Transfers such as scp and rsync have no tap, so the byte totals serve as their summary. An
  // SFTP channel, and any other program, closes with an empty note.
  if (!tap && transfer) {
    rec->CloseWithNote("[corvane: file transfer ended, " + std::to_string(bytes_in_.load()) +
                       " bytes from the member, " + std::to_string(bytes_out_.load()) +
                       " bytes to the member]");
  } else {
    rec->CloseWithNote("");
  }
}

namespace {

bool StartsProgram(std::string_view type) {
  return type == "exec" || type == "shell" || type == "subsystem";
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The member's side of one channel while it is relayed: writes to it are serialised, and it
// can be stopped with a message.
struct ChannelRelay {
  ChannelRelay(const asio::any_io_executor& ex, std::shared_ptr<ssh::Channel> u,
               std::shared_ptr<ssh::Channel> d)
      : up(std::move(u)), down(std::move(d)), output_mu(ex) {}
  std::shared_ptr<ssh::Channel> up, down;
  // The member's request being handled (all of a relay runs on one strand).
  ssh::Request* pending = nullptr;
  // Goes from false to true once. Data writes and closes towards the member read it after taking
  // output_mu, since it can change while they wait for the lock.
  bool stopped = false;
  // Held across awaits, so it can't be a std::mutex: a blocking wait on the strand would also
  // stall the holder.
  AsyncMutex output_mu;
};

// Clears pending before answering, so a Stop that runs later doesn't answer the same request
// again.
void Reply(ChannelRelay& r, ssh::Request& req, bool ok) {
  if (r.pending == &req) r.pending = nullptr;
  req.Reply(ok);
}

asio::awaitable<void> Stop(std::shared_ptr<ChannelRelay> r, std::string message) {
  if (r->stopped) co_return;
  // Set before the first await: a second Stop returns at once, and writers still queued for
  // output_mu find it set and write nothing.
  r->stopped = true;
  // A pending exec, shell or subsystem is answered with success, because the text and exit status
  // sent below belong to a program that has started. A pending request of another type, such as
  // pty-req, is refused.
  if (r->pending) Reply(*r, *r->pending, StartsProgram(r->pending->type));
  co_await r->output_mu.Lock();
  // A named local, because Bytes only views it and the write may suspend.
  const std::string text = "Corvane: " + message + "\r\n";
  (void)co_await r->up->WriteStderr(Bytes(text));
  (void)co_await r->up->SendRequest("exit-status", false, ssh::ExitStatus{1}.Marshal());
  (void)co_await r->up->Close();
  r->output_mu.Unlock();
  (void)co_await r->down->Close();
}

// Writes to the member unless the relay has stopped (then the copy ends).
asio::awaitable<base::Error> WriteUp(std::shared_ptr<ChannelRelay> r, bool stderr_stream,
                                     std::span<const std::uint8_t> data) {
  co_await r->output_mu.Lock();
  // The result for a stopped relay is end of file, which breaks the loop in CopyOut.
  base::Error err = ssh::ErrEOF;
  if (!r->stopped) {
    if (stderr_stream) {
      err = co_await r->up->WriteStderr(data);
    } else {
      err = co_await r->up->Write(data);
    }
  }
  r->output_mu.Unlock();
  co_return err;
}

// Does nothing once the relay has stopped, since Stop closes the member's side itself after its
// message.
asio::awaitable<void> CloseUp(std::shared_ptr<ChannelRelay> r, bool write_side_only) {
  co_await r->output_mu.Lock();
  if (!r->stopped) {
    if (write_side_only) {
      (void)co_await r->up->CloseWrite();
    } else {
      (void)co_await r->up->Close();
    }
  }
  r->output_mu.Unlock();
}

// A request of the target, passed to the member.
asio::awaitable<void> ForwardTargetRequest(std::shared_ptr<ChannelRelay> r, ssh::Request req) {
  const bool exit = req.type == "exit-status" || req.type == "exit-signal";
  // An exit report takes the output lock so it can't cut in between Stop's message and Stop's own
  // exit status; if Stop went first, the report is dropped. Other requests may wait for the
  // member's reply, so they don't hold up output.
  if (exit) co_await r->output_mu.Lock();
  if (r->stopped) {
    req.Reply(false);
  } else {
    auto res = co_await r->up->SendRequest(req.type, req.want_reply, req.payload);
    req.Reply(res.ok() && *res);
  }
  if (exit) r->output_mu.Unlock();
}

// A relayed channel holds three such buffers, for input, output and error output: 3 x 131072 =
// 393216 bytes.
constexpr std::size_t kCopyBuffer = 128 * 1024;

// Copies the target's output (or error) stream to the member.
asio::awaitable<void> CopyOut(SshSession& s, std::shared_ptr<ChannelRelay> r,
                              std::shared_ptr<ChannelRecorder> rec, bool stderr_stream) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t total = 0;
  while (true) {
    base::Result<std::size_t> n = ssh::ErrEOF;
    if (stderr_stream) {
      n = co_await r->down->ReadStderr(buf);
    } else {
      n = co_await r->down->Read(buf);
    }
    if (!n.ok()) break;
    const std::span<const std::uint8_t> data(buf.data(), *n);
    // What cannot be recorded is not relayed.
    if (rec && rec->Output(stderr_stream ? 1 : 0, data)) break;
    if (co_await WriteUp(r, stderr_stream, data)) break;
    total += static_cast<std::int64_t>(*n);
  }
  // The session's total grows only when a stream ends, and only by chunks that were delivered; one
  // that failed to record or to write isn't counted.
  s.bytes_out += total;
}

asio::awaitable<void> OutputTask(SshSession& s, std::shared_ptr<ChannelRelay> r,
                                 std::shared_ptr<ChannelRecorder> rec,
                                 std::shared_ptr<AsyncEvent> done) {
  const auto ex = co_await asio::this_coro::executor;
  TaskSet copies(ex);
  copies.Spawn(CopyOut(s, r, rec, false));
  copies.Spawn(CopyOut(s, r, rec, true));
  // Both copies must end first, because one end-of-file covers output and error together. The
  // event is set last, as Splice holds back the exit status and the close until then.
  co_await copies.Join();
  co_await CloseUp(r, true);
  done->Set();
}

// However the copy ends, only the write side towards the target is closed, so a program that reads
// to the end of its input can still send its results.
asio::awaitable<void> InputTask(SshSession& s, std::shared_ptr<ChannelRelay> r,
                                std::shared_ptr<ChannelRecorder> rec) {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  std::int64_t total = 0;
  while (true) {
    auto n = co_await r->up->Read(buf);
    if (!n.ok()) break;
    const std::span<const std::uint8_t> data(buf.data(), *n);
    if (rec && rec->Output(-1, data)) break;
    if (co_await r->down->Write(data)) break;
    total += static_cast<std::int64_t>(*n);
  }
  s.bytes_in += total;
  (void)co_await r->down->CloseWrite();
}

// Turns Begin's error into a log reason and a text for the member, then ends the channel. It
// doesn't answer req itself: Stop does so through r->pending, which MemberRequests has set.
asio::awaitable<void> Refuse(SshSession& s, std::shared_ptr<ChannelRelay> r, ssh::Request& req,
                             base::Error err, std::string_view what) {
  std::string reason = "recording_unavailable";
  std::string message;
  if (err.Is(ErrNotSFTP)) {
    reason = "not_sftp";
    message = "the gateway couldn't read " + std::string(what) + " as SFTP, so it doesn't run it.";
  } else if (err.Is(ErrSubsystemNotRecordable)) {
    reason = "subsystem_not_recordable";
    message = "the gateway can't record " + std::string(what) + ", so it doesn't run it.";
  } else if (err.Is(kErrRecordingLimit)) {
    message = "the gateway can't record " + std::string(what) +
              ", so it doesn't run it. This SSH connection reached its recording limit. Open a "
              "new connection to continue.";
  } else {
    message = "the gateway can't record " + std::string(what) +
              ", so it doesn't run it. The gateway can't write recordings. Ask your Corvane "
              "admin.";
  }
  s.proxy.LogSession(s, base::LogLevel::kWarn, "pam.channel.refused",
                     {{"request", req.type}, {"reason", reason}, {"err", err}});
  co_await Stop(r, message);
}

// Refuses the one request and leaves the channel open, unlike Refuse.
void RejectMalformed(SshSession& s, ChannelRelay& r, ssh::Request& req, std::string_view what) {
  const base::Error err = base::Error::New("ssh: malformed " + std::string(what) + " request");
  s.proxy.LogSession(s, base::LogLevel::kWarn, "pam.channel.refused",
                     {{"request", req.type}, {"reason", "malformed_request"}, {"err", err}});
  Reply(r, req, false);
}

// A request of the member: recorded, refused, rejected as malformed, or forwarded.
asio::awaitable<void> ForwardChannelRequest(SshSession& s, std::shared_ptr<ChannelRelay> r,
                                            ssh::Request& req,
                                            std::shared_ptr<ChannelRecorder> rec) {
  const bool records = rec && rec->Records();
  const bool recording_off = s.proxy.options().recording.mode == kRecordingOff;
  if (req.type == "exec") {
    ssh::StringRequest cmd;
    // When nothing is being recorded, a payload that doesn't parse falls through and goes to the
    // target unchanged.
    if (!ssh::StringRequest::Parse(req.payload, cmd)) {
      if (records) {
        RejectMalformed(s, *r, req, "exec");
        co_return;
      }
    } else {
      // Only the command's length is logged; its text, cut to kMaxTitleCommand, goes into the
      // recording's title through Begin.
      s.proxy.LogSession(s, base::LogLevel::kInfo, "pam.exec.started",
                         {{"username", s.CurrentUsername()}, {"command_bytes", cmd.value.size()}});
      const bool transfer = IsFileTransfer(cmd.value);
      if (rec) {
        if (base::Error err = rec->Begin(cmd.value, IsSFTPServer(cmd.value), transfer)) {
          co_await Refuse(s, r, req, err, transfer ? "this file transfer" : "this command");
          co_return;
        }
      }
    }
  } else if (req.type == "shell") {
    if (rec) {
      if (base::Error err = rec->Begin("", false, false)) {
        co_await Refuse(s, r, req, err, "this shell");
        co_return;
      }
    }
  } else if (req.type == "subsystem") {
    ssh::StringRequest name;
    if (!ssh::StringRequest::Parse(req.payload, name)) {
      if (records) {
        RejectMalformed(s, *r, req, "subsystem");
        co_return;
      }
    } else {
      s.proxy.LogSession(s, base::LogLevel::kInfo, "pam.subsystem.started", {{"name", name.value}});
      if (recording_off) {
        // With recording off, a subsystem of any name passes, and Begin only marks the recorder as
        // started.
        if (rec) (void)rec->Begin("sftp (subsystem)", true, true);
      } else if (name.value != "sftp") {
        co_await Refuse(s, r, req, ErrSubsystemNotRecordable,
                        "the " + base::Quote(CutText(name.value, 64)) + " subsystem");
        co_return;
      } else if (rec) {
        if (base::Error err = rec->Begin("sftp (subsystem)", true, true)) {
          co_await Refuse(s, r, req, err, "this SFTP session");
          co_return;
        }
      }
    }
  } else if (req.type == "pty-req") {
    // A payload that doesn't parse is still forwarded; the recording then uses the size set
    // before, or 80 by 24 if there was none.
    ssh::PtyRequest pty;
    if (rec && ssh::PtyRequest::Parse(req.payload, pty))
      rec->SetPTY(std::string(pty.term), pty.cols, pty.rows);
  } else if (req.type == "window-change") {
    ssh::WindowChange wc;
    if (rec && ssh::WindowChange::Parse(req.payload, wc)) rec->Resize(wc.cols, wc.rows);
  } else if (req.type == "x11-req") {
    Reply(*r, req, false);
    co_return;
  }

  if (r->stopped) co_return;
  auto res = co_await r->down->SendRequest(req.type, req.want_reply, req.payload);
  // With no reply wanted, a refusal by the target can't be seen, so an opened recording stays
  // open.
  if (!req.want_reply) co_return;
  const bool ok = res.ok() && *res;
  Reply(*r, req, ok);
  if (!ok && StartsProgram(req.type) && rec) rec->Reset();
}

asio::awaitable<void> MemberRequests(SshSession& s, std::shared_ptr<ChannelRelay> r,
                                     std::shared_ptr<ChannelRecorder> rec,
                                     std::shared_ptr<AsyncMutex> lock,
                                     std::shared_ptr<AsyncEvent> done) {
  while (true) {
    std::optional<ssh::Request> req = co_await r->up->NextRequest();
    if (!req) break;
    // Splice takes the same lock before the final close, so a request under way gets its answer
    // before the member's side closes. The stopped flag is read after the wait because it may have
    // changed meanwhile.
    co_await lock->Lock();
    if (r->stopped) {
      lock->Unlock();
      break;
    }
    // Points into req, which lives for one pass of the loop, so it has to be cleared before the
    // next pass.
    r->pending = &*req;
    co_await ForwardChannelRequest(s, r, *req, rec);
    if (r->pending == &*req) r->pending = nullptr;
    lock->Unlock();
  }
  (void)co_await r->down->Close();
  done->Set();
}

// Runs Stop as its own coroutine, because the recorder calls this from code that can't suspend.
// The weak pointer makes a call after the relay's end do nothing.
void Kill(asio::any_io_executor ex, std::weak_ptr<ChannelRelay> weak, std::string message) {
  if (auto r = weak.lock())
    asio::co_spawn(ex, Stop(r, std::move(message)), [](std::exception_ptr) {});
}

}  // namespace

asio::awaitable<void> Splice(SshSession& s, std::shared_ptr<ssh::Channel> up,
                             std::shared_ptr<ssh::Channel> down,
                             std::shared_ptr<ChannelRecorder> rec) {
  const auto ex = co_await asio::this_coro::executor;
  auto r = std::make_shared<ChannelRelay>(ex, std::move(up), std::move(down));
  if (rec) {
    std::weak_ptr<ChannelRelay> weak = r;
    rec->kill = [ex, weak](std::string message) { Kill(ex, weak, std::move(message)); };
  }
  auto output_done = std::make_shared<AsyncEvent>(ex);
  auto requests_done = std::make_shared<AsyncEvent>(ex);
  auto request_lock = std::make_shared<AsyncMutex>(ex);
  TaskSet tasks(ex);
  tasks.Spawn(OutputTask(s, r, rec, output_done));
  tasks.Spawn(InputTask(s, r, rec));
  tasks.Spawn(MemberRequests(s, r, rec, request_lock, requests_done));

  // The target's requests; exit status and signal only after all output.
  while (true) {
    std::optional<ssh::Request> req = co_await r->down->NextRequest();
    if (!req) break;
    if (req->type == "exit-status" || req->type == "exit-signal") {
      // SSH sends exit reports without asking for a reply, so one that asks is refused and not
      // passed on.
      if (req->want_reply) {
        req->Reply(false);
        continue;
      }
      // Output may still be on its way through the copies, and a client that saw the status first
      // could quit and lose the rest.
      co_await output_done->Wait();
    }
    co_await ForwardTargetRequest(r, std::move(*req));
  }
  // Also covers a target that closes without an exit status: its last output still goes out before
  // the close.
  co_await output_done->Wait();
  co_await request_lock->Lock();
  co_await CloseUp(r, false);
  request_lock->Unlock();
  // Has to follow CloseUp, since closing the member's side is what lets MemberRequests run out of
  // requests.
  co_await requests_done->Wait();
  co_await tasks.Join();
  if (rec) {
    // After the join no task can call Output, so the byte totals and the tap's state are final.
    rec->Close();
    rec->kill = nullptr;
  }
}

}  // namespace corvane::pam
