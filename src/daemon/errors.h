#pragma once
// The errors the local API turns into statuses and codes: the daemon's sentinels, matched
// anywhere in a wrapped chain, and a refusal by the control plane with its own status and code.

#include <string>

#include "base/error.h"
#include "daemon/networking.h"

namespace corvane::daemon {

inline const base::Error ErrNotEnrolled =
    base::Error::New("daemon: not enrolled, cannot start engine");
inline const base::Error ErrNeedsReauth =
    base::Error::New("daemon: device needs re-authentication");
inline const base::Error ErrDeviceBlocked =
    base::Error::New("daemon: device blocked by administrator");
// The same text as ErrDeviceBlocked, but only this one (from the enrolment path) marks the
// state store blocked.
inline const base::Error ErrEnrollDeviceBlocked =
    base::Error::New("daemon: device blocked by administrator");
inline const base::Error ErrTenantSuspended =
    base::Error::New("daemon: network suspended by Corvane");
inline const base::Error ErrAccessTokenRejected =
    base::Error::New("daemon: controlplane rejected access token");
inline const base::Error ErrInvalidHostname =
    base::Error::New("daemon: hostname must contain at least one letter or digit");
inline const base::Error ErrControlplaneMismatch = base::Error::New(
    "daemon: already enrolled with a different controlplane; run corvane logout first");
inline const base::Error ErrProfileNotFound =
    base::Error::New("daemon: no signed-in account with that id on this device");
inline const base::Error ErrExitNetworkUnavailable =
    base::Error::New("daemon: exit network capability unavailable");
inline const base::Error ErrExitNetworksUserspace = base::Error::New(
    "daemon: exit networks are not available in userspace networking mode (--tun off)");
inline const base::Error ErrPeerNotFound = base::Error::New("daemon: probe target peer not found");
inline const base::Error ErrEngineNotRunning =
    base::Error::New("daemon: engine not running, cannot probe");
inline const base::Error ErrKubeAutosyncOtherUser = base::Error::New(
    "kubeconfig autosync is on for another user on this device; that user or root can change it");
inline const base::Error ErrKubeUnsupportedUser = base::Error::New(
    "the Corvane daemon runs as another user and can only update that user's kubeconfig");
inline const base::Error ErrKubeconfigPathRequired =
    base::Error::New("can't find your home folder; pass the kubeconfig path");

// A refusal by the control plane. Carried as the payload of an error (base::Error::As).
struct ControlplaneRejected {
  int status = 0;  // the control plane's HTTP status
  std::string code;
  std::string message;
  std::string reason;

  // "controlplane rejected", "controlplane rejected: <code>" or
  // "controlplane rejected: <code>: <message>".
  std::string Text() const;
};

base::Error NewControlplaneRejected(ControlplaneRejected rejection);

}  // namespace corvane::daemon
