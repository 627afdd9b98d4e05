# Which library may link which. Every library of src/ stands in one layer; a layer may link its
# own and the layers it names under USES, nothing else: the data plane and the control-plane
# client rest on the shared groundwork and never on each other, and only the daemon's wiring
# sees both. corvane_check_layers() reads the link edges once every target exists and fails the
# configure on one that runs the wrong way, or on a library that has no layer.

# corvane_layer(<layer> USES <layers>... LIBRARIES <libraries without the corvane_ prefix>...)
function(corvane_layer layer)
  cmake_parse_arguments(ARG "" "" "USES;LIBRARIES" ${ARGN})
  set_property(GLOBAL PROPERTY CORVANE_LAYER_USES_${layer} ${layer} ${ARG_USES})
  foreach(lib IN LISTS ARG_LIBRARIES)
    set_property(GLOBAL PROPERTY CORVANE_LAYER_OF_corvane_${lib} ${layer})
  endforeach()
endfunction()

corvane_layer(base)
# Groundwork and the records several sides share.
corvane_layer(shared USES base LIBRARIES
  cpurl dnsos extshared httpio kubeconfig logvalue netlink netmap paths sockmark sockowner sshtrust
  stun svclog
  transport tunnelsettings wireguard_keys)
corvane_layer(wireguard USES shared base LIBRARIES
  wireguard_conn wireguard_device wireguard_noise wireguard_ratelimiter wireguard_replay
  wireguard_tai64n wireguard_tun wireguard_wire)
# The data plane and tunnel engine, the user-space network stack included.
corvane_layer(engine USES wireguard shared base LIBRARIES
  filter nat netcheck peer relay tunnel userspace)
# The control-plane client.
corvane_layer(control USES shared base LIBRARIES agent)
# What the daemon serves over the engine's stack; the HTTP transport it shares with the
# control-plane client is groundwork, so the client itself stays out of reach.
corvane_layer(services USES engine wireguard shared base LIBRARIES
  appc dnsd http pam ssh)
# The daemon's wiring: the only layer that sees everything below.
corvane_layer(wiring USES services control engine wireguard shared base LIBRARIES
  daemon managed runtime)
# The tunnel host: the interface and its settings, never the daemon or the engine.
corvane_layer(host USES shared base LIBRARIES extension)
# The desktop application and its view layer: they meet the daemon over its socket only.
corvane_layer(ui USES base LIBRARIES ui ui_qt)
corvane_layer(app USES ui shared base LIBRARIES app app_auth app_console app_daemon app_display app_https
               app_dashboard app_fakes app_gallery app_menubar app_models app_notify app_shell app_signin app_state app_text app_update app_views app_vpn)
set_property(GLOBAL PROPERTY CORVANE_LAYER_OF_corvane_base base)

function(corvane_check_layers)
  get_property(libs GLOBAL PROPERTY CORVANE_LIBRARIES)
  set(faults "")
  foreach(lib IN LISTS libs)
    get_property(layer GLOBAL PROPERTY CORVANE_LAYER_OF_${lib})
    if(NOT layer)
      string(APPEND faults "\n  ${lib} has no layer (cmake/layers.cmake)")
      continue()
    endif()
    get_property(uses GLOBAL PROPERTY CORVANE_LAYER_USES_${layer})
    get_target_property(deps ${lib} LINK_LIBRARIES)
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST libs)
        continue()  # a system library, or one built from outside source
      endif()
      get_property(dep_layer GLOBAL PROPERTY CORVANE_LAYER_OF_${dep})
      if(dep_layer AND NOT dep_layer IN_LIST uses)
        string(APPEND faults "\n  ${lib} (${layer}) links ${dep} (${dep_layer})")
      endif()
    endforeach()
  endforeach()
  if(faults)
    message(FATAL_ERROR "Links that run against the layers:${faults}")
  endif()
endfunction()
