# Tests of the Windows build. GoogleTest comes from Debian's googletest sources (package
# googletest, /usr/src/googletest), built by the cross compiler. Each test program is one test
# (no discovery: that would start Wine once per program at build time), run through
# CMAKE_CROSSCOMPILING_EMULATOR (wine64, see toolchains/) with a Wine prefix and a HOME of its
# own inside the build folder, so nothing is written into the home folder of whoever runs it.
set(KESTRO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${KESTRO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${KESTRO_GOOGLETEST_SOURCE} "
                      "(Debian package googletest)")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KESTRO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(KESTRO_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
file(MAKE_DIRECTORY ${KESTRO_WINE_DIR}/home)
# mscoree and mshtml off: a new prefix then does not ask for Mono and Gecko.
set(KESTRO_WINE_ENVIRONMENT
    "WINEPREFIX=${KESTRO_WINE_DIR}/prefix"
    "WINEDEBUG=-all"
    "WINEDLLOVERRIDES=mscoree,mshtml="
    "HOME=${KESTRO_WINE_DIR}/home"
    "XDG_CONFIG_HOME=${KESTRO_WINE_DIR}/home/.config"
    "XDG_CACHE_HOME=${KESTRO_WINE_DIR}/home/.cache"
    "XDG_DATA_HOME=${KESTRO_WINE_DIR}/home/.local/share")

# Stands in for GoogleTest's discovery in the test folders: one test per program, or for the
# long suites (the worker's write jobs take minutes under Wine) a few tests that each run one
# shard of the program's cases, so that they can run side by side.
set(KESTRO_WINE_SHARDS_device_worker_tests 4)
set(KESTRO_WINE_SHARDS_device_controller_tests 2)
function(gtest_discover_tests target)
  set(shards 1)
  if(DEFINED KESTRO_WINE_SHARDS_${target})
    set(shards ${KESTRO_WINE_SHARDS_${target}})
  endif()
  if(shards EQUAL 1)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES
      ENVIRONMENT "${KESTRO_WINE_ENVIRONMENT}"
      TIMEOUT 300)
    return()
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${target}_${index} COMMAND ${target})
    set_tests_properties(${target}_${index} PROPERTIES
      ENVIRONMENT "${KESTRO_WINE_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      TIMEOUT 300)
  endforeach()
endfunction()

# The programs together under Wine.
add_subdirectory(windows)
