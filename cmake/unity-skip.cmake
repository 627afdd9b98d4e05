# Files compiled on their own in the unity build (cmake/corvane.cmake): their names clash with
# those of another file that a batch would put beside them (a helper or constant of the same
# name in both files' anonymous namespaces, a macro). Paths from the source root. A new file
# that clashes with a neighbour fails its batch with "redefinition of" or "is ambiguous": add
# it here, or give its helpers names of their own.
set(CORVANE_UNITY_SKIP
  src/agent/errors.cpp
  src/agent/netmap.cpp
  src/agent/state.cpp
  src/app/daemon/http_reply.cpp
  src/app/dashboard/sidebar.cpp
  src/app/dashboard/onboarding_view.cpp
  src/app/dashboard/stand_ins.cpp
  src/app/dashboard/terminal_state_view.cpp
  src/app/dashboard/welcome_view.cpp
  src/app/signin/session.cpp
  src/base/netip.cpp
  src/daemon/kube_routes.cpp
  src/dnsd/listen.cpp
  src/managed/network_report.cpp
  src/pam/ssh_session.cpp
  src/ssh/packet.cpp
  src/tunnel/dns_tun.cpp
  src/wireguard/tun/vnet_reader.cpp
  tests/agent/netmap_stream_test.cpp
  tests/app/daemon/event_loop_test.cpp
  tests/app/daemon_process_test.cpp
  tests/app/seams_test.cpp
  tests/app/state/app_state_test.cpp
  tests/app/state/exit_networks_test.cpp
  tests/app/vpn/vpn_test.cpp
  tests/appc/snapshot_test.cpp
  tests/appc/translator_test.cpp
  tests/daemon/api_test.cpp
  tests/dnsd/resolver_test.cpp
  tests/dnsd/secure_test.cpp
  tests/dnsd/server_test.cpp
  tests/dnsos/sysdns_test.cpp
  tests/managed/conn_telemetry_test.cpp
  tests/managed/frame_applier_test.cpp
  tests/nat/discover_test.cpp
  tests/pam/webapp_identity_test.cpp
  tests/runtime/daemon_adapters_test.cpp
  tests/runtime/kube_runtime_test.cpp
  tests/runtime/network_runtime_test.cpp
  tests/runtime/pam_runtime_test.cpp
  tests/ssh/interop_test.cpp
  tests/tunnel/dns_tun_test.cpp
  tests/tunnel/packet_chain_test.cpp
  tests/userspace/proxy_test.cpp
  tests/wireguard/device/lifetime_test.cpp
  tests/wireguard/wire/device_test.cpp
)
