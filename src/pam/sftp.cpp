/*
 * Follows both directions of an SFTP session and turns it into short text notes. Feed cuts each
 * direction's bytes into packets and hands them to RequestLocked or ResponseLocked. Requests whose
 * answer matters wait in pending_ under their id until the response takes them out; a successful
 * open then creates an entry in handles_, where reads and writes add up until the close or Finish
 * reports them. Both directions share these tables, so the public methods hold mu_ throughout. The
 * first malformed packet is stored in err_ and ends parsing for good.
 */
#include "pam/sftp.h"

#include <optional>

#include "base/format.h"

namespace corvane::pam {

const base::Error ErrNotSFTP = base::Error::New("the stream isn't SFTP");

namespace {

constexpr std::size_t kMaxText = 1024;

// Packet type numbers as they appear on the wire, so they can't be renumbered. Types without a
// constant here reach the default branches and pass without a note. None is 0, which leaves that
// value free for Change to use as an op.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRename = 18,
  kSymlink = 20,
  kLink = 21,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kExtended = 200,
};

// Extensions that change nothing worth a note.
bool Quiet(std::string_view name) {
  // Names are compared exactly; an extension that is neither listed here nor handled in
  // RequestLocked is noted as "extension" with its name.
  return name == "limits@openssh.com" || name == "statvfs@openssh.com" ||
         name == "fstatvfs@openssh.com" || name == "expand-path@openssh.com" ||
         name == "home-directory" || name == "users-groups-by-id@openssh.com" ||
         name == "fsync@openssh.com";
}

// Keeps at most n bytes, with the ellipsis on top of that. It steps back over UTF-8 continuation
// bytes so that no character is split: for "aé" (61 C3 A9) and n = 2, byte 2 is a continuation,
// byte 1 is not, and the result is "a…".
std::string Cut(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  std::size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return std::string(text.substr(0, at)) + "…";
}

base::Error NotSFTP(const std::string& detail) {
  return base::Error::WithCause(ErrNotSFTP.Message() + ": " + detail, ErrNotSFTP);
}

// Needs four readable bytes. Each goes through unsigned char first, because a signed char of 0x80
// or more would sign-extend and spoil the upper bits. 00 00 01 02 gives 258.
std::uint32_t Be32(const char* p) {
  return (std::uint32_t{static_cast<unsigned char>(p[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(p[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(p[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(p[3])};
}

}  // namespace

std::string QuotePath(std::string_view path) {
  // Cutting comes before quoting, so the limit counts the path's own bytes and never splits an
  // escape sequence.
  return base::Quote(Cut(path, kMaxText));
}

// A cursor over one packet; a read past its end yields empty values from then on.
class SFTPTap::Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  std::uint8_t Byte() {
    if (!Have(1)) return 0;
    const auto v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return v;
  }
  std::uint32_t U32() {
    if (!Have(4)) return 0;
    const std::uint32_t v = Be32(b_.data());
    b_.remove_prefix(4);
    return v;
  }
  std::uint64_t U64() {
    // Two statements, because the high word comes first and the order of two calls inside one
    // expression isn't fixed.
    const std::uint64_t hi = U32();
    const std::uint64_t lo = U32();
    return failed_ ? 0 : (hi << 32) | lo;
  }
  // Reads a 32-bit length and that many bytes. If the length itself is cut short, n is 0, yet Have
  // still fails because failed_ sticks. The result points into the packet, so whatever outlives
  // the current Feed call must be copied.
  std::string_view Bytes() {
    const std::uint32_t n = U32();
    if (!Have(n)) return {};
    const std::string_view v = b_.substr(0, n);
    b_.remove_prefix(n);
    return v;
  }
  bool Empty() const { return b_.empty(); }
  bool Failed() const { return failed_; }
  base::Error Check() const { return failed_ ? NotSFTP("a truncated packet") : base::Error(); }

 private:
  bool Have(std::size_t n) {
    if (!failed_ && b_.size() >= n) return true;
    failed_ = true;
    // Dropping the rest makes Empty true as well, so callers test Failed to tell a clean end from
    // a truncated one.
    b_ = {};
    return false;
  }
  std::string_view b_;
  bool failed_ = false;
};

std::string SFTPTap::File::Summary(std::string_view suffix) const {
  const std::string p = QuotePath(path);
  // 10 bytes read and none written is a download; a file with both, or with neither, gets the
  // "open" form with both counts.
  if (read > 0 && written == 0) return base::Sprintf("download %s, %d bytes%s", p, read, suffix);
  if (written > 0 && read == 0) return base::Sprintf("upload %s, %d bytes%s", p, written, suffix);
  return base::Sprintf("open %s, %d bytes read, %d bytes written%s", p, read, written, suffix);
}

void SFTPTap::SetNote(std::function<void(std::string_view)> note) {
  std::lock_guard lk(mu_);
  note_ = std::move(note);
}

// Runs the callback with mu_ held. The mutex isn't recursive, so the callback must not call
// SetNote, Feed or Finish on the same tap.
void SFTPTap::Record(std::string_view text) {
  if (note_) note_("[sftp] " + std::string(text));
}

base::Error SFTPTap::Feed(int direction, std::span<const std::uint8_t> data) {
  std::lock_guard lk(mu_);
  if (err_) return err_;
  std::string& buf = buf_[direction == 0 ? 0 : 1];
  std::string_view in(reinterpret_cast<const char*>(data.data()), data.size());
  // Whole packets are parsed where they lie; only a packet's unfinished tail is kept.
  if (!buf.empty()) {
    // A tail from an earlier call is joined with the new bytes, and parsing then runs over buf
    // instead of the caller's data.
    buf.append(in);
    in = buf;
  }
  std::size_t used = 0;
  while (in.size() - used >= 4) {
    const std::uint32_t len = Be32(in.data() + used);
    // A packet has at least its type byte, so length 0 is an error. The upper limit also bounds
    // the tail kept between calls to less than 1,048,580 bytes: 1 MiB plus the 4-byte length.
    if (len == 0 || len > kMaxPacket) {
      err_ = NotSFTP(base::Sprintf("a packet of %d bytes", len));
      buf.clear();
      return err_;
    }
    // If the length says 5 and 3 bytes have arrived, the loop stops and all 7 bytes, length
    // included, wait for the next call.
    if (in.size() - used - 4 < len) break;
    const std::string_view packet = in.substr(used + 4, len);
    used += 4 + std::size_t{len};
    base::Error err = direction == 0 ? RequestLocked(packet) : ResponseLocked(packet);
    if (err) {
      err_ = std::move(err);
      buf.clear();
      return err_;
    }
  }
  // Only now may buf change, since in and the packets cut from it can point into it.
  if (in.data() == buf.data()) {
    buf.erase(0, used);
  } else {
    buf.assign(in.substr(used));
  }
  return {};
}

base::Error SFTPTap::Track(std::uint32_t id, std::uint8_t op, std::string path, std::string what,
                           std::string handle, const Reader& r) {
  // The reader comes by reference and is checked here, after all arguments were evaluated, so a
  // caller may read fields inside the call itself and still have truncation caught.
  if (base::Error err = r.Check()) return err;
  auto it = pending_.find(id);
  // An id already waiting doesn't count against the limit; its entry is overwritten.
  if (it == pending_.end() && pending_.size() >= kMaxPending)
    return NotSFTP(base::Sprintf("more than %d requests in flight", kMaxPending));
  pending_[id] = Request{op, std::move(path), std::move(what), std::move(handle)};
  return {};
}

// Notes a change when it is requested; if the server refuses, ResponseLocked adds a second note
// from the stored text. Track goes first, so a truncated or excess request leaves no note.
base::Error SFTPTap::Change(std::uint32_t id, std::string what, const Reader& r) {
  if (base::Error err = Track(id, 0, {}, what, {}, r)) return err;
  Record(what);
  return {};
}

base::Error SFTPTap::RequestLocked(std::string_view packet) {
  Reader r(packet);
  const std::uint8_t type = r.Byte();
  // INIT carries a version where other packets carry an id, so it is handled before the id is
  // read. Anything after the version is ignored.
  if (!started_[0]) {
    if (type != kInit)
      return NotSFTP(base::Sprintf("the client began with packet type %d", int{type}));
    (void)r.U32();
    started_[0] = true;
    return r.Check();
  }
  const std::uint32_t id = r.U32();
  switch (type) {
    case kInit:
      return NotSFTP("a second INIT");
    case kOpen:
    case kOpendir: {
      std::string path(r.Bytes());
      // Used only if the open fails; success shows up later as a listing or a summary. It must be
      // built before path is moved away.
      std::string what = "open " + QuotePath(path);
      return Track(id, type, std::move(path), std::move(what), {}, r);
    }
    case kClose: {
      const std::string handle(r.Bytes());
      if (!r.Failed()) {
        auto it = handles_.find(handle);
        if (it != handles_.end()) {
          // Directories were already noted when their listing opened, so only files get a summary.
          if (!it->second.dir) Record(it->second.Summary(""));
          handles_.erase(it);
        }
      }
      return r.Check();
    }
    case kRead:
      // The handle is remembered because the DATA response carries only the id. Bytes are counted
      // from that response, as the server may send fewer than asked for.
      return Track(id, kRead, {}, {}, std::string(r.Bytes()), r);
    case kWrite: {
      const std::string_view handle = r.Bytes();
      (void)r.U64();
      // The data travels in the request, so it is counted here and nothing is put into pending_.
      const std::string_view data = r.Bytes();
      if (!r.Failed()) {
        auto it = handles_.find(std::string(handle));
        if (it != handles_.end()) it->second.written += static_cast<std::int64_t>(data.size());
      }
      return r.Check();
    }
    case kSetstat:
      return Change(id, "setstat " + QuotePath(r.Bytes()), r);
    case kFsetstat: {
      const std::string_view handle = r.Bytes();
      // The packet names only a handle, so the path comes from the open that created it. A
      // truncated packet finds nothing here and is rejected in Change.
      auto it = handles_.find(std::string(handle));
      return Change(id,
                    "setstat " + (it != handles_.end() ? QuotePath(it->second.path)
                                                       : std::string("(unknown handle)")),
                    r);
    }
    case kRemove:
      return Change(id, "remove " + QuotePath(r.Bytes()), r);
    case kMkdir:
      return Change(id, "mkdir " + QuotePath(r.Bytes()), r);
    case kRmdir:
      return Change(id, "rmdir " + QuotePath(r.Bytes()), r);
    case kRename: {
      // Separate statements fix the reading order; the operands of + could be evaluated either way
      // round and swap the paths.
      const std::string from = QuotePath(r.Bytes());
      const std::string to = QuotePath(r.Bytes());
      return Change(id, "rename " + from + " to " + to, r);
    }
    case kSymlink:
    case kLink: {
      // Both paths are given in wire order without saying which is the link, since implementations
      // disagree on the order for SYMLINK.
      const std::string first = QuotePath(r.Bytes());
      const std::string second = QuotePath(r.Bytes());
      return Change(id, (type == kLink ? "link " : "symlink ") + first + " " + second, r);
    }
    case kExtended: {
      const std::string name(r.Bytes());
      if (r.Failed() || Quiet(name)) return r.Check();
      if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") {
        const std::string from = QuotePath(r.Bytes());
        const std::string to = QuotePath(r.Bytes());
        return Change(id,
                      name == "hardlink@openssh.com" ? "link " + from + " " + to
                                                     : "rename " + from + " to " + to,
                      r);
      }
      if (name == "lsetstat@openssh.com") return Change(id, "setstat " + QuotePath(r.Bytes()), r);
      // The layout of an unknown extension isn't known, so just its name is noted and the rest
      // stays unread.
      return Change(id, "extension " + QuotePath(name), r);
    }
    default:
      return r.Check();
  }
}

base::Error SFTPTap::ResponseLocked(std::string_view packet) {
  Reader r(packet);
  const std::uint8_t type = r.Byte();
  if (!started_[1]) {
    if (type != kVersion)
      return NotSFTP(base::Sprintf("the server began with packet type %d", int{type}));
    (void)r.U32();
    started_[1] = true;
    return r.Check();
  }
  const std::uint32_t id = r.U32();
  std::optional<Request> req;
  if (!r.Failed()) {
    if (auto it = pending_.find(id); it != pending_.end()) {
      // Taken out whatever the response type, which frees the slot. Without a match req stays
      // empty and the cases below note nothing.
      req = std::move(it->second);
      pending_.erase(it);
    }
  }
  switch (type) {
    case kStatus: {
      const std::uint32_t code = r.U32();
      std::string_view message;
      // Some servers leave the message out, so a packet that ends after the code is accepted.
      if (!r.Failed() && !r.Empty()) message = r.Bytes();
      // Codes 0 and 1 are OK and end of file, not failures. Reads store no description, so a
      // failed read isn't noted. Code 3 with no message becomes "status 3".
      if (req && !r.Failed() && code > 1 && !req->what.empty()) {
        const std::string text =
            message.empty() ? "status " + std::to_string(code) : Cut(message, kMaxText);
        Record(req->what + " failed: " + base::Quote(text));
      }
      break;
    }
    case kHandle: {
      const std::string handle(r.Bytes());
      if (req && !r.Failed() && (req->op == kOpen || req->op == kOpendir)) {
        // The limit applies to new handles; a handle the server reuses replaces its old entry,
        // with counters back at zero.
        if (!handles_.contains(handle) && handles_.size() >= kMaxHandles)
          return NotSFTP(base::Sprintf("more than %d open handles", kMaxHandles));
        handles_[handle] = File{req->path, req->op == kOpendir, 0, 0};
        if (req->op == kOpendir) Record("list " + QuotePath(req->path));
      }
      break;
    }
    case kData: {
      const std::string_view data = r.Bytes();
      if (req && !r.Failed() && req->op == kRead) {
        auto it = handles_.find(req->handle);
        if (it != handles_.end()) it->second.read += static_cast<std::int64_t>(data.size());
      }
      break;
    }
    default:
      break;
  }
  // Reached after every case that breaks, so a truncated response ends the session with an error
  // even though its fields were ignored above.
  return r.Check();
}

void SFTPTap::Finish() {
  std::lock_guard lk(mu_);
  for (const auto& [handle, file] : handles_)
    if (!file.dir) Record(file.Summary(" (not closed)"));
  // Cleared so that a second call doesn't repeat the summaries.
  handles_.clear();
}

}  // namespace corvane::pam
