# VARNOK_STATIC: one self-contained executable for the node. The operator's
# install command copies the running executable alone, so it may depend on
# nothing but glibc: every imported library (gRPC, protobuf, abseil,
# OpenSSL, fmt, zlib, c-ares, re2, gperftools) is linked from its archive,
# libstdc++ and libgcc statically, and the result is stripped.
#
# Debian's package configurations name the shared objects; each imported
# target whose location is lib<x>.so[.N] is pointed at lib<x>.a beside it.

# Debian has no libfmt.a: fmt's compiled part is built here.
add_library(varnok_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_compiled.cc)
target_compile_options(varnok_fmt PRIVATE -w)
set_target_properties(varnok_fmt PROPERTIES ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
set(VARNOK_FMT_ARCHIVE ${PROJECT_BINARY_DIR}/libvarnok_fmt.a)

# varnok_link_archives(<dir>...): repoints the imported targets of each
# directory's scope.
function(varnok_link_archives)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY IMPORTED_TARGETS)
    foreach(t ${targets})
      if(NOT TARGET ${t})
        continue()  # local to its folder; it must be GLOBAL to be linked statically
      endif()
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        # pkg-config's targets (libprofiler, re2) list the found files.
        get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
        if(libs)
          set(out)
          foreach(lib ${libs})
            if(lib MATCHES "^(/.*)\\.so(\\.[0-9.]+)?$")
              if(EXISTS "${CMAKE_MATCH_1}.a")
                set(lib "${CMAKE_MATCH_1}.a")
              endif()
            elseif(lib MATCHES "^-l(.*)$")
              find_library(archive_${CMAKE_MATCH_1} NAMES lib${CMAKE_MATCH_1}.a)
              if(archive_${CMAKE_MATCH_1})
                set(lib "${archive_${CMAKE_MATCH_1}}")
              endif()
            endif()
            list(APPEND out "${lib}")
          endforeach()
          set_target_properties(${t} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
        endif()
        continue()
      endif()
      foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
        get_target_property(location ${t} ${prop})
        if(location AND location MATCHES "^(.*)\\.so(\\.[0-9.]+)?$")
          set(archive "${CMAKE_MATCH_1}.a")
          if(NOT EXISTS "${archive}" AND t STREQUAL "fmt::fmt")
            set(archive "${VARNOK_FMT_ARCHIVE}")
          endif()
          if(NOT EXISTS "${archive}" AND NOT archive STREQUAL VARNOK_FMT_ARCHIVE)
            message(FATAL_ERROR "VARNOK_STATIC: no archive ${archive} for ${t}")
          endif()
          set_target_properties(${t} PROPERTIES ${prop} "${archive}")
        endif()
      endforeach()
      # An archive has no soname; without this CMake may link by -l<name>.
      set_target_properties(${t} PROPERTIES IMPORTED_NO_SONAME TRUE)
    endforeach()
  endforeach()
endfunction()

# The RPC runtime's plug-ins the agent never uses. gRPC 1.51 registers
# every plug-in it was built with from one function, one registration
# function per plug-in, and nothing else refers to a plug-in's code; its
# archive holds each in objects of their own. Defining a registration
# function as the no-op in left_out_plugins.cc keeps the linker from taking
# the plug-in's objects (and what only they need: RE2, the xDS protocol's
# upb messages, cloud credentials) from the archive. The agent dials one
# "host:port" target with TLS credentials and pick_first: the DNS and
# address resolvers, pick_first and round_robin, the HTTP proxy mapper and
# the core filters stay.
set(VARNOK_LEFT_OUT_GRPC_PLUGINS
  RegisterExtraFilters              # xDS: resolver, policies, filters, cert providers, google-c2p
  RegisterRlsLbPolicy               # route lookup service
  RegisterGrpcLbPolicy              # grpclb (balancer addresses from DNS SRV records)
  RegisterPriorityLbPolicy          # the xDS policies' children ...
  RegisterWeightedTargetLbPolicy
  RegisterRingHashLbPolicy
  RegisterOutlierDetectionLbPolicy
  FaultInjectionFilterRegister      # ... and xDS fault injection's config parser
  RegisterFakeResolver)             # the runtime's own tests' resolver
# (amd64: 15.2 -> 12.8 MB)

# varnok_leave_out_grpc_plugins(<target>): each registration function that
# libgrpc.a defines becomes the no-op; one that it no longer defines (another
# gRPC version) is reported, and its plug-in stays in.
function(varnok_leave_out_grpc_plugins target)
  get_target_property(grpc_archive gRPC::grpc IMPORTED_LOCATION_NONE)
  foreach(prop IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG IMPORTED_LOCATION)
    if(NOT grpc_archive)
      get_target_property(grpc_archive gRPC::grpc ${prop})
    endif()
  endforeach()
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${grpc_archive}
    OUTPUT_VARIABLE defined ERROR_QUIET RESULT_VARIABLE nm_result)
  if(NOT nm_result EQUAL 0)
    message(WARNING "VARNOK_STATIC: cannot list ${grpc_archive}; every gRPC plug-in stays in")
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/left_out_plugins.cc)
  # The no-op is a root of --gc-sections: only the linker's symbol
  # assignments refer to it.
  set(opts -Wl,--undefined=varnok_skip_registration)
  foreach(name ${VARNOK_LEFT_OUT_GRPC_PLUGINS})
    string(LENGTH ${name} len)
    # grpc_core::<name>(grpc_core::CoreConfiguration::Builder*)
    set(symbol "_ZN9grpc_core${len}${name}EPNS_17CoreConfiguration7BuilderE")
    string(FIND "${defined}" " T ${symbol}\n" at)
    if(at EQUAL -1)
      message(WARNING "VARNOK_STATIC: ${grpc_archive} defines no ${symbol}; that plug-in stays in")
      continue()
    endif()
    list(APPEND opts "-Wl,--defsym=${symbol}=varnok_skip_registration")
  endforeach()
  target_link_options(${target} PRIVATE ${opts})
endfunction()

# varnok_static_executable(<target>)
function(varnok_static_executable target)
  # The archives' own dependencies, in an order the linker resolves
  # (pkg-config --static), after every library CMake lists.
  pkg_check_modules(VARNOK_STATIC_DEPS REQUIRED grpc++ protobuf libssl libcrypto zlib)
  set(deps ${VARNOK_STATIC_DEPS_STATIC_LDFLAGS})
  # gperftools' profiler walks stacks with libunwind where Debian builds it
  # so (amd64). libgcc_eh comes first, so that the C++ runtime's unwinder
  # (_Unwind_*) is libgcc's and libunwind only adds its unw_* functions;
  # Debian's libunwind.a is not position-independent, hence -no-pie.
  find_library(VARNOK_UNWIND_ARCHIVE NAMES libunwind.a)
  if(VARNOK_UNWIND_ARCHIVE)
    find_library(VARNOK_LZMA_ARCHIVE NAMES liblzma.a REQUIRED)
    list(APPEND deps -lgcc_eh ${VARNOK_UNWIND_ARCHIVE} ${VARNOK_LZMA_ARCHIVE})
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  target_link_libraries(${target} PRIVATE -Wl,-Bstatic ${deps} -Wl,-Bdynamic)
  varnok_leave_out_grpc_plugins(${target})
  # --gc-sections drops the unreferenced sections of the archives' objects
  # (armhf: 9.81 -> 9.43 MB).
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -s -Wl,--gc-sections)
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH TRUE)
  add_dependencies(${target} varnok_fmt)
endfunction()
