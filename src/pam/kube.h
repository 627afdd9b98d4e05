#pragma once
// The Kubernetes API proxy: each intercepted connection to a Kubernetes resource is a session
// whose TLS the gateway ends with a serving certificate of its own; every request is checked,
// attributed and audited, and what is allowed goes to the API server under the gateway's
// service account with the member impersonated. The gateway's Kubernetes state (serving key,
// certificate cache, upstream transports) lives here too.
//
// Lock order: the gateway's mutex, then the Kubernetes state's or a session's; events are
// reported and logged after the session's mutex is released.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/sync.h"
#include "http/client.h"
#include "http/message.h"
#include "http/server.h"
#include "pam/audit.h"
#include "pam/kube_rules.h"
#include "pam/kube_stream.h"
#include "pam/proxy.h"
#include "pam/serving.h"
#include "pam/serving_certs.h"
#include "userspace/conn.h"

namespace corvane::pam {

struct ServingCert {
  ServingCertificateValue certificate;
  SystemTime expires{};
  std::string names;
};

struct KubeUpstream {
  std::string address;
  std::shared_ptr<http::CertPool> roots;
  std::shared_ptr<http::Transport> transport;
};

class KubeState {
 public:
  // The serving key, made on first need; a failure stores nothing.
  base::Result<SigningKey> ServingKey();
  std::optional<ServingCertificateValue> CachedCert(const std::string& id, const std::string& key,
                                                    SystemTime now);
  void StoreCert(const std::string& id, const std::string& key, ServingCertificateValue cert,
                 SystemTime expires);
  // Drops what belongs to resources that are gone or moved; called under the gateway's mutex.
  void Retain(const std::map<std::string, Resource>& by_id);
  // The transport of resource r for the CA pool roots: reused while the target and the very
  // same pool object stay.
  std::shared_ptr<http::Transport> upstream(const Resource& r,
                                            std::shared_ptr<http::CertPool> roots,
                                            const DialFunc& dial);

  std::size_t UpstreamCount();

 private:
  std::mutex mu_;
  SigningKey leaf_key_;
  std::map<std::string, ServingCert> certs_;
  std::map<std::string, KubeUpstream> upstreams_;
};

// The target as the upstream address: dotted IPv4, a colon, the port.
std::string TargetText(base::AddrPort target);

// The member's connection as the session sees it: counts bytes, raises closed once on Close.
class TrackedConn final : public userspace::Conn, public http::ByteCounter {
 public:
  TrackedConn(std::shared_ptr<userspace::Conn> inner, std::atomic<std::int64_t>& in,
              std::atomic<std::int64_t>& out);
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  base::Result<std::size_t> Write(std::span<const std::uint8_t> buf) override;
  base::Error Close() override;
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  base::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  base::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  void SetReadDeadline(base::MonoTime t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::MonoTime t) override { inner_->SetWriteDeadline(t); }
  int NativeHandle() const override { return inner_->NativeHandle(); }
  bool NotifyReadable(std::function<void()> fn) override {
    return inner_->NotifyReadable(std::move(fn));
  }
  bool WriteAsync(std::span<const std::uint8_t> buf,
                  std::function<void(base::Result<std::size_t>)> done) override;
  void CountIn(std::int64_t n) override { in_ += n; }
  void CountOut(std::int64_t n) override { out_ += n; }

  // Ends when the connection was closed.
  const base::Context& Closed() const { return closed_; }

 private:
  std::shared_ptr<userspace::Conn> inner_;
  std::atomic<std::int64_t>& in_;
  std::atomic<std::int64_t>& out_;
  base::Context closed_;
  base::CancelFunc raise_;
};

class KubeSession final : public LiveSession, public http::Handler {
 public:
  KubeSession(Proxy& proxy, std::string id, Resource resource, base::AddrPort source,
              std::shared_ptr<userspace::Conn> conn, SystemTime started,
              std::shared_ptr<RecordingBudget> budget);
  ~KubeSession() override;

  void Shutdown(std::string_view outcome, std::string_view reason) override;
  bool StillAllowed(const std::map<std::string, Resource>& by_id,
                    const std::unordered_map<base::Addr, SourceIdentity>& members) const override;

  http::Task<void> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // Runs the connection to its end (on the calling thread, which waits).
  void Serve(const base::Context& ctx);

  // ---- shared with the stream handler ----
  http::Task<void> ServeRequest(StatusRecorder& rec, http::Request& r, const std::string& user,
                                const std::vector<std::string>& groups,
                                std::shared_ptr<http::CertPool> roots, const Resource& resource,
                                const std::string& token, const RequestInfo& info,
                                KubernetesRequest& audit, bool refuse_upgrade,
                                std::shared_ptr<IdleBody> watched);
  http::Task<void> Fail(http::ResponseWriter& w, http::Request& r, KubernetesRequest& audit,
                        std::string_view reason, const base::Error& err);
  http::Task<void> ServeStream(StatusRecorder& rec, http::Request& r, const std::string& user,
                               const std::vector<std::string>& groups,
                               std::shared_ptr<http::CertPool> roots, const Resource& resource,
                               const std::string& token, const RequestInfo& info,
                               KubernetesRequest& audit);
  http::Task<void> DenySPDY(http::ResponseWriter& w, http::Request& r, KubernetesRequest& audit);
  http::Task<void> DenyUnrecordable(http::ResponseWriter& w, http::Request& r,
                                    KubernetesRequest& audit);
  base::Error ProbeRecording();
  // No recorder (and no error) when recording is off.
  base::Result<std::unique_ptr<StreamRecorder>> NewStreamRecorder(const http::Request& r,
                                                                  const std::string& user,
                                                                  const RequestInfo& info);
  void NoteDenied(std::string_view reason);
  void NoteFailed(std::string_view reason);
  void NoteRecording(std::string_view name);
  std::string NextRecordingName();
  void MarkProxied();
  bool TrackStream(std::function<void()> closer);
  void UntrackStream();
  void SetImpersonation(http::Header& h, const std::string& token, const std::string& user,
                        const std::vector<std::string>& groups) const;

  Proxy& proxy;
  const std::string id;
  const Resource resource;
  const base::AddrPort source;
  const SystemTime started;
  const std::shared_ptr<RecordingBudget> budget;
  std::atomic<std::int64_t> bytes_in{0};
  std::atomic<std::int64_t> bytes_out{0};
  const std::shared_ptr<TrackedConn> conn;

  // Under mu (the access check sets it while the gateway's mutex is held).
  mutable std::mutex mu;
  std::string identity_key;

 private:
  friend class Proxy;
  http::Task<void> Handle(StatusRecorder& rec, http::Request& r, const RequestInfo& info,
                          KubernetesRequest& audit, std::shared_ptr<IdleBody> watched);
  SessionEvent event(std::string outcome, std::string reason, std::optional<SystemTime> ended);
  void Finish();

  base::WaitGroup handlers_;
  bool draining_ = false;
  bool active_reported_ = false;
  bool final_reported_ = false;
  std::string end_outcome_, end_reason_;
  std::string deny_reason_, fail_reason_;
  int recordings_ = 0;
  std::string first_recording_;
  std::function<void()> stream_;
};

// Writes a Kubernetes Status reply (the message alone to aggregated-discovery requests).
http::Task<void> WriteKubeStatus(http::ResponseWriter& w, const http::Request& r, int code,
                                 std::string_view message);
// Whether a 401 is the API server rejecting the gateway's own token; may read (and put back)
// the first bytes of the response body.
http::Task<bool> GatewayUnauthorized(http::Response& res, const RequestInfo& info);

}  // namespace corvane::pam
