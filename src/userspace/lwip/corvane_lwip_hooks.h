#ifndef CORVANE_LWIP_HOOKS_H
#define CORVANE_LWIP_HOOKS_H
/* Declarations of the hooks named in lwipopts.h (included by lwIP's own sources). */

#ifdef __cplusplus
extern "C" {
#endif

struct netif;
struct tcp_pcb;

/* The interface for a packet sent without a pcb: the override our code sets around such a
 * send, else the interface whose input is being processed, else none. */
extern struct netif* corvane_lwip_output_netif;
struct netif* corvane_lwip_route(void);

/* Retransmission timeouts of all TCP connections in the process (counted by lwIP's
   thread, read from any). */
void corvane_lwip_tcp_timeout(void);
unsigned long long corvane_lwip_tcp_timeouts(void);

/* Whether the ACK of an in-order segment just taken waits for the end of the batch of
   packets being input (our code then sends it). */
int corvane_lwip_tcp_hold_ack(struct tcp_pcb* pcb);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LWIP_HOOKS_H */
