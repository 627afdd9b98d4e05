/*
 * Binds lwIP's byte-order, diagnostic and assertion macros to compiler builtins and the C library,
 * choosing the byte order at compile time.
 */
#ifndef CORVANE_LWIP_ARCH_CC_H
#define CORVANE_LWIP_ARCH_CC_H
/* Platform definitions for lwIP on Linux with glibc. */

#include <endian.h>
#include <stdio.h>
#include <stdlib.h>

#if __BYTE_ORDER == __LITTLE_ENDIAN
#define BYTE_ORDER LITTLE_ENDIAN
/* On a little-endian host 0x1234 becomes 0x3412. */
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))
#else
#define BYTE_ORDER BIG_ENDIAN
#define lwip_htons(x) ((u16_t)(x))
#define lwip_htonl(x) ((u32_t)(x))
#endif

/* The argument arrives with its own parentheses, so printf x expands to a complete call. */
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    printf x;                 \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x)                                                                \
  do {                                                                                         \
    fprintf(stderr, "lwIP assertion \"%s\" failed at line %d in %s\n", x, __LINE__, __FILE__); \
    abort();                                                                                   \
  } while (0)

#endif /* CORVANE_LWIP_ARCH_CC_H */
