# Helpers shared by the subsystem folders.

# varnok_module(<name> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Builds every .cc of the calling folder into the static library varnok_<name>.
# Sources include each other as "<subsystem>/<file>.h" from src/. DEPS are
# the libraries the folder's headers include (users get them too);
# PRIVATE_DEPS those only its .cc files include (OpenSSL, gRPC, JSON behind
# the headers).
# The release executable (VARNOK_STATIC) keeps under its size budget: each
# function and datum of our code in its own section, so that --gc-sections
# drops what the executable never calls (-119 KB on amd64), and the
# libraries no update waits on (the operator's commands, configuration,
# service control, the local endpoints, metrics, facts, the session's state
# machine and authentication, the trace relay) built for size (-442 KB).
# The download, stage, apply and record libraries keep -O2.
set(VARNOK_SIZE_MODULES app auth clientfsm config control facter http metrics netcheck osutil pidfile ps tracer)

function(varnok_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()  # a folder still being written
  endif()
  add_library(varnok_${name} STATIC ${srcs})
  target_include_directories(varnok_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_definitions(varnok_${name} PUBLIC VARNOK_VERSION="${VARNOK_VERSION}")
  target_link_libraries(varnok_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(VARNOK_STATIC)
    target_compile_options(varnok_${name} PRIVATE -ffunction-sections -fdata-sections)
    if(name IN_LIST VARNOK_SIZE_MODULES)
      target_compile_options(varnok_${name} PRIVATE -Os)
    endif()
  endif()
endfunction()

# varnok_test(<name> [LABELS <labels>...] [DEPS <targets>...])
# Builds every *_test.cc of the calling folder into varnok_<name>_tests and
# registers each test case with ctest. The label "concurrency" marks the
# suites that CI also runs under ThreadSanitizer. A suite carries a single
# label made of its name and its labels ("base-concurrency"): a list would
# not survive gtest_discover_tests' argument passing, and `ctest -L` takes a
# regular expression, so -L base and -L concurrency both select it.
function(varnok_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(varnok_${name}_tests ${srcs})
  target_include_directories(varnok_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(varnok_${name}_tests PRIVATE ${T_DEPS} varnok_test_process GTest::gmock GTest::gtest_main)
  target_compile_definitions(varnok_${name}_tests PRIVATE
    VARNOK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VARNOK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # A cross-built tree runs its executables under the emulator (see
  # tests/testutil/built_command.h).
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator)
    target_compile_definitions(varnok_${name}_tests PRIVATE VARNOK_TEST_EMULATOR="${emulator}")
  endif()
  list(PREPEND T_LABELS ${name})
  list(JOIN T_LABELS "-" label)
  gtest_discover_tests(varnok_${name}_tests
    PROPERTIES LABELS "${label}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# varnok_bench(<name> DEPS <targets>...) builds bench/<name>_bench.cc.
function(varnok_bench name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  add_executable(varnok_${name}_bench ${CMAKE_CURRENT_SOURCE_DIR}/${name}_bench.cc)
  target_include_directories(varnok_${name}_bench PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(varnok_${name}_bench PRIVATE ${B_DEPS} benchmark::benchmark_main)
endfunction()
