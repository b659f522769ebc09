# The cross build for Windows uses two header-only libraries of the build machine, CLI11 and
# nlohmann_json (Debian's libcli11-dev and nlohmann-json3-dev). Their headers are copied alone
# into the build folder and offered through package files of their own, so that
# find_package(CLI11) and find_package(nlohmann_json) work as on Linux while the cross compiler
# never sees the build machine's /usr/include (its C library headers would win over MinGW's).
set(KESTRO_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's headers are")
set(kestro_header_root ${CMAKE_BINARY_DIR}/host-headers)

function(kestro_host_header_package package target header_dir version)
  if(NOT EXISTS ${KESTRO_HOST_INCLUDE}/${header_dir})
    return()  # find_package then says what is missing
  endif()
  file(COPY ${KESTRO_HOST_INCLUDE}/${header_dir} DESTINATION ${kestro_header_root}/include)
  set(dir ${kestro_header_root}/${package})
  file(WRITE ${dir}/${package}Config.cmake
       "if(NOT TARGET ${target})\n"
       "  add_library(${target} INTERFACE IMPORTED)\n"
       "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES\n"
       "                        \"${kestro_header_root}/include\")\n"
       "endif()\n")
  file(WRITE ${dir}/${package}ConfigVersion.cmake
       "set(PACKAGE_VERSION ${version})\n"
       "if(PACKAGE_FIND_VERSION AND PACKAGE_FIND_VERSION_MAJOR VERSION_EQUAL ${version})\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "elseif(NOT PACKAGE_FIND_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "endif()\n")
  set(${package}_DIR ${dir} CACHE PATH "" FORCE)
endfunction()

# The major versions the Debian packages carry.
kestro_host_header_package(CLI11 CLI11::CLI11 CLI 2)
kestro_host_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann 3)
