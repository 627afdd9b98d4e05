/*
 * Runs one background thread that polls the UDP socket, the TCP socket and a stop event, and
 * handles one query at a time. Both transports pass the raw query to Answer, which applies the
 * mode and builds the reply with ldns; Fill then looks up the records. Add may be called while the
 * server runs because mu_ guards the table, and the delay and the counters are atomic. The mode is
 * fixed at construction, so the thread reads it without a lock.
 */
#pragma once
// A DNS server for tests on real UDP and TCP sockets: answers A, AAAA and CNAME from a small
// table, or misbehaves on request (stays silent, fails, truncates every UDP answer).

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class FakeDNS {
 public:
  enum class Mode {
    kAnswer,
    kSilent,      // reads every query, answers none
    kServFail,    // SERVFAIL to everything
    kTruncate,    // empty UDP answers with TC set; TCP answers normally
    kSilentAAAA,  // answers A, ignores AAAA
    kRefused,     // REFUSED to everything
  };

  // Listens on ip (an IPv4 loopback address) with an ephemeral port for UDP and TCP alike.
  explicit FakeDNS(const std::string& ip, Mode mode = Mode::kAnswer) : mode_(mode) {
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // Find a port free for both protocols.
    for (int i = 0; i < 50; ++i) {
      // Port 0 makes the system choose a UDP port; getsockname writes it back into sa, and TCP
      // then tries the same number. If TCP can't have it, a fresh UDP socket starts another round,
      // as a bound socket can't be bound again.
      sa.sin_port = 0;
      if (::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
      socklen_t len = sizeof sa;
      ::getsockname(udp_, reinterpret_cast<sockaddr*>(&sa), &len);
      const int one = 1;
      ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      ::close(udp_);
      udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ::listen(tcp_, 8);
    target_ = ip + ":" + std::to_string(ntohs(sa.sin_port));
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since Serve uses all three descriptors at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The descriptors are closed only after the join, so the thread never polls or reads a closed
    // one. The join also waits for a query in progress, including its delay.
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
    ::close(stop_);
  }
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  const std::string& target() const { return target_; }
  // Records in zone-file form, e.g. "cp.test. 60 IN A 10.0.0.1".
  void Add(const std::string& rr) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(rr);
  }
  // Counts datagrams as they arrive, before Answer runs, so queries that get no reply are
  // included.
  int UdpQueries() const { return udp_queries_.load(); }
  // Every answer waits this long first (the server answers one query at a time).
  void SetDelay(std::chrono::milliseconds d) { delay_ms_.store(d.count()); }
  int TcpQueries() const { return tcp_queries_.load(); }

 private:
  void Serve() {
    for (;;) {
      pollfd p[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) continue;
      // Stop is checked before the sockets, so queries still pending at shutdown are left
      // unanswered. The event is never read and stays signalled.
      if (p[2].revents) return;
      if (p[0].revents) ServeUDP();
      if (p[1].revents) ServeTCP();
    }
  }

  void ServeUDP() {
    std::uint8_t buf[65535];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    ++udp_queries_;
    std::vector<std::uint8_t> reply;
    // False means send nothing, which leaves the client to run into its own timeout.
    if (!Answer(buf, static_cast<std::size_t>(n), false, reply)) return;
    ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  void ServeTCP() {
    const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::uint8_t len[2];
    // DNS over TCP puts a two-byte big-endian length before each message: bytes 1 and 44 announce
    // 256 + 44 = 300 bytes. MSG_WAITALL waits for the full amount, so a short count means the
    // client closed early or the read failed.
    if (::recv(c, len, 2, MSG_WAITALL) == 2) {
      std::vector<std::uint8_t> q((len[0] << 8) | len[1]);
      if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
        // Counted only once the whole query has been read; a connection that sends less doesn't
        // count. Each connection serves one query and is then closed.
        ++tcp_queries_;
        std::vector<std::uint8_t> reply;
        if (Answer(q.data(), q.size(), true, reply)) {
          const std::uint8_t hdr[2] = {static_cast<std::uint8_t>(reply.size() >> 8),
                                       static_cast<std::uint8_t>(reply.size())};
          ::send(c, hdr, 2, MSG_NOSIGNAL);
          ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(c);
  }

  bool Answer(const std::uint8_t* data, std::size_t n, bool tcp, std::vector<std::uint8_t>& out) {
    // Comes before the delay and the parsing, so a silent server doesn't hold up its thread.
    if (mode_ == Mode::kSilent) return false;
    if (const long ms = delay_ms_.load(); ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ldns_pkt* query = nullptr;
    if (ldns_wire2pkt(&query, data, n) != LDNS_STATUS_OK) return false;
    const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(query), 0);
    if (mode_ == Mode::kSilentAAAA && ldns_rr_get_type(q) == LDNS_RR_TYPE_AAAA) {
      ldns_pkt_free(query);
      return false;
    }
    ldns_pkt* reply = ldns_pkt_new();
    // Clients match a reply to their query by this id, so it must be echoed.
    ldns_pkt_set_id(reply, ldns_pkt_id(query));
    ldns_pkt_set_qr(reply, true);
    ldns_pkt_set_rd(reply, true);
    ldns_pkt_set_ra(reply, true);
    // The reply takes ownership of the records pushed into it, while q still belongs to query;
    // without the clone both packets would free it.
    ldns_pkt_push_rr(reply, LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    if (mode_ == Mode::kServFail) {
      ldns_pkt_set_rcode(reply, LDNS_RCODE_SERVFAIL);
    } else if (mode_ == Mode::kRefused) {
      // The error modes and the truncated answer skip Fill, so they carry the question but no
      // records, whatever the table holds.
      ldns_pkt_set_rcode(reply, LDNS_RCODE_REFUSED);
    } else if (mode_ == Mode::kTruncate && !tcp) {
      ldns_pkt_set_tc(reply, true);
    } else {
      Fill(reply, ldns_rr_owner(q), ldns_rr_get_type(q));
    }
    std::uint8_t* wire = nullptr;
    std::size_t size = 0;
    ldns_pkt2wire(&wire, reply, &size);
    // ldns allocates the wire buffer with malloc, so it is copied out and released with free.
    out.assign(wire, wire + size);
    std::free(wire);
    ldns_pkt_free(reply);
    ldns_pkt_free(query);
    return true;
  }

  // Answers from the table, following CNAMEs; NXDOMAIN for names it has nothing for.
  void Fill(ldns_pkt* reply, const ldns_rdf* qname, ldns_rr_type type) {
    std::lock_guard<std::mutex> lock(mu_);
    // The table is parsed again for each query, so records added later count from the next query
    // on. Text that doesn't parse is skipped without an error.
    std::vector<ldns_rr*> rrs;
    for (const std::string& text : records_) {
      ldns_rr* rr = nullptr;
      if (ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
        rrs.push_back(rr);
    }
    bool known = false;
    ldns_rdf* name = ldns_rdf_clone(qname);
    for (int hops = 0; hops < 8; ++hops) {
      ldns_rdf* next = nullptr;
      for (ldns_rr* rr : rrs) {
        if (ldns_dname_compare(ldns_rr_owner(rr), name) != 0) continue;
        known = true;
        // Tested before the CNAME case, so a query for the CNAME type itself gets the record and
        // isn't followed further.
        if (ldns_rr_get_type(rr) == type) {
          ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, ldns_rr_clone(rr));
        } else if (ldns_rr_get_type(rr) == LDNS_RR_TYPE_CNAME) {
          ldns_pkt_push_rr(reply, LDNS_SECTION_ANSWER, ldns_rr_clone(rr));
          next = ldns_rdf_clone(ldns_rr_rdf(rr, 0));
        }
      }
      if (!next) break;
      ldns_rdf_deep_free(name);
      name = next;
    }
    ldns_rdf_deep_free(name);
    for (ldns_rr* rr : rrs) ldns_rr_free(rr);
    // A name that exists without the wanted type gives a successful empty answer, not NXDOMAIN.
    // The same goes for a CNAME whose target is not in the table: the CNAME alone is returned.
    if (!known) ldns_pkt_set_rcode(reply, LDNS_RCODE_NXDOMAIN);
  }

  Mode mode_;
  int udp_ = -1, tcp_ = -1, stop_ = -1;
  std::string target_;
  std::mutex mu_;
  std::vector<std::string> records_;
  std::atomic<int> udp_queries_{0}, tcp_queries_{0};
  std::atomic<long> delay_ms_{0};
  std::thread thread_;
};

}  // namespace corvane::testing
