#ifndef CORVANE_LWIPOPTS_H
#define CORVANE_LWIPOPTS_H
/* lwIP options of the user-space stack.
 *
 * One thread of ours owns lwIP (no OS layer, no lwIP threads), memory comes from the heap (the
 * limits that matter are enforced by the code around lwIP), and TCP is set up for bulk
 * transfers over a tunnel with an MTU of 1420: a window of up to 4 MiB with scaling (about
 * 1.6 Gbit/s at 20 ms), a send buffer to match, SACK blocks sent and out-of-order segments
 * queued. A connection starts with 64 KiB each way and grows towards these maxima as it is
 * used, within a budget shared by all connections (tcp_budget.h). The packaged liblwip cannot be
 * used: its 64 KiB window caps one stream at about 26 Mbit/s at 20 ms. */

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0
#define LWIP_STATS 0

/* Heap memory: pools become malloc calls; no lwIP-internal caps. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define MEMP_NUM_SYS_TIMEOUT 16
#define LWIP_SUPPORT_CUSTOM_PBUF 1

/* Byte order helpers come from cc.h; lwIP must not define htons() and friends, which would
 * clash with the C library in files that include both. */
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1

/* Network layer: a point-to-point link without link layer, several interfaces (one per
 * stack), no address configuration protocols. */
#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_SINGLE_NETIF 0
#define LWIP_NETIF_LOOPBACK 0
#define LWIP_HAVE_LOOPIF 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_REASS_MAX_PBUFS 128
#define IP_DEFAULT_TTL 64
#define SO_REUSE 1
#define LWIP_IPV6_NUM_ADDRESSES 4
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_FRAG 1
#define LWIP_IPV6_REASS 1
/* 64-bit pointers do not fit in the fragment header lwIP reuses for its bookkeeping. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_ND6_QUEUEING 0

/* TCP. The MSS fits an MTU of 1420 with an IPv4 header; lwIP lowers it for IPv6 from the
 * interface MTU. */
#define TCP_MSS 1380
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 7
#define TCP_WND (4 * 1024 * 1024)
#define TCP_SND_BUF (4 * 1024 * 1024)
#define TCP_SND_QUEUELEN ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
/* Used by the netconn and socket layers only, which are not built; within the range lwIP checks. */
#define TCP_SNDLOWAT (16 * 1024)
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_OVERSIZE TCP_MSS
#define TCP_LISTEN_BACKLOG 0
#define LWIP_CALLBACK_API 1
#define LWIP_TCP_KEEPALIVE 0
#define LWIP_TCP_TIMESTAMPS 0
/* Finer timers than the default 250 ms: delayed ACKs and retransmission time-outs at a
 * granularity that suits tunnels with round trips of a few milliseconds. */
#define TCP_TMR_INTERVAL 100
#define LWIP_CHECKSUM_ON_COPY 1

/* Randomness: initial sequence numbers and ports are not guessable. */
#ifdef __cplusplus
extern "C" {
#endif
unsigned int corvane_lwip_rand(void);
unsigned short corvane_lwip_chksum(const void* data, int len);
#ifdef __cplusplus
}
#endif
#define LWIP_RAND() corvane_lwip_rand()
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) corvane_lwip_rand()
#define LWIP_CHKSUM corvane_lwip_chksum

/* Packets without a pcb (resets, ICMP errors) leave through the interface they answer, or
 * the one our code names; never through another stack's interface. */
#define LWIP_HOOK_FILENAME "corvane_lwip_hooks.h"
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) corvane_lwip_route()
#define LWIP_HOOK_IP6_ROUTE(src, dest) corvane_lwip_route()
/* Counts retransmission timeouts: each one means loss recovery by ACKs failed. */
#define LWIP_HOOK_TCP_RTO(pcb) corvane_lwip_tcp_timeout()
/* One ACK for the in-order data of a batch of input, as a receiver that merges segments
 * sends: every second segment's ACK is a write into the device and, for the sender, a
 * packet to process. */
#define LWIP_HOOK_TCP_HOLD_ACK(pcb) corvane_lwip_tcp_hold_ack(pcb)
/* A window update of its own (tcp_recved) once reads have moved the window's edge by a
 * quarter of the window open now, rather than by four segments (one for every 32 KiB
 * read): while data flows its ACKs carry the window. Only tcp_recved uses it, with its pcb
 * in scope. */
#define TCP_WND_UPDATE_THRESHOLD LWIP_MAX((tcpwnd_size_t)(4 * TCP_MSS), pcb->rcv_wnd / 4)

#endif /* CORVANE_LWIPOPTS_H */
