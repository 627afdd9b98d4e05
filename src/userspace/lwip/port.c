/* What lwIP needs from the platform: a millisecond clock, randomness, a fast Internet
 * checksum, the routing hook for packets sent without a pcb and a count of TCP timeouts. */

#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "lwip/arch.h"
#include "lwip/ip.h"
#include "lwip/sys.h"
#include "corvane_lwip_hooks.h"

struct netif *corvane_lwip_output_netif;

struct netif *corvane_lwip_route(void) {
  if (corvane_lwip_output_netif != NULL) return corvane_lwip_output_netif;
  return ip_current_input_netif();
}

u32_t sys_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (u32_t)((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u);
}

unsigned int corvane_lwip_rand(void) { return arc4random(); }

static atomic_ullong tcp_timeouts;

void corvane_lwip_tcp_timeout(void) {
  atomic_fetch_add_explicit(&tcp_timeouts, 1, memory_order_relaxed);
}

unsigned long long corvane_lwip_tcp_timeouts(void) {
  return atomic_load_explicit(&tcp_timeouts, memory_order_relaxed);
}

/* The one's-complement sum of the data read as 16-bit words in memory order, folded to 16
 * bits and not inverted: what lwIP's own LWIP_CHKSUM returns, eight bytes per step. */
unsigned short corvane_lwip_chksum(const void *data, int len) {
  const unsigned char *p = (const unsigned char *)data;
  uint64_t sum = 0;
  while (len >= 32) {
    uint64_t a, b, c, d;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    memcpy(&c, p + 16, 8);
    memcpy(&d, p + 24, 8);
    sum += (a & 0xffffffffu) + (a >> 32) + (b & 0xffffffffu) + (b >> 32);
    sum += (c & 0xffffffffu) + (c >> 32) + (d & 0xffffffffu) + (d >> 32);
    p += 32;
    len -= 32;
  }
  while (len >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    sum += w;
    p += 4;
    len -= 4;
  }
  if (len >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffffu) + (sum >> 16);
  return (unsigned short)sum;
}
