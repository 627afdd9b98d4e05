/*
 * Defines the tun error values for a closed device and too many segments.
 */
#include "wireguard/tun/tun.h"

namespace corvane::wireguard::tun {

const base::Error ErrDeviceClosed = base::Error::New("file already closed");
const base::Error ErrSegmentOverflow = base::Error::New("too many segments");

}  // namespace corvane::wireguard::tun
