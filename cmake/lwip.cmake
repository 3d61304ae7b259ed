# lwIP for the TCP/IP demonstration: Debian's source package "lwip" (2.1.x), fetched by
# tools/setup.d/lwip.sh into _deps/lwip (git-ignored) and built with lwIP's own
# src/Filelists.cmake against the project's lwipopts.h, arch/cc.h and arch/sys_arch.h.
#
# Defines:
#   vandrel_lwip      lwIP's core, IPv4 and API sources (lwIP's target lwipcore)
#   vandrel_lwipport  the operating-system layer on the kernel and the loopback set-up
# Configuring without the source runs the fetch; when that fails the configuration
# stops with a message (configure with -DVANDREL_LWIP=OFF to build without lwIP).

set(VANDREL_LWIP_DIR ${PROJECT_SOURCE_DIR}/_deps/lwip CACHE PATH "lwIP's source tree")

if(NOT EXISTS ${VANDREL_LWIP_DIR}/src/Filelists.cmake)
  message(STATUS "lwIP: no source in ${VANDREL_LWIP_DIR}, fetching it")
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/tools/setup.d/lwip.sh
                  RESULT_VARIABLE _lwip_fetch INPUT_FILE /dev/null)
  if(NOT _lwip_fetch EQUAL 0 OR NOT EXISTS ${VANDREL_LWIP_DIR}/src/Filelists.cmake)
    message(FATAL_ERROR "lwIP: its source could not be fetched into ${VANDREL_LWIP_DIR} "
                        "(tools/setup.d/lwip.sh). Configure with -DVANDREL_LWIP=OFF to build "
                        "everything but the TCP/IP demonstration.")
  endif()
endif()

set(LWIP_DIR ${VANDREL_LWIP_DIR})
set(LWIP_INCLUDE_DIRS ${LWIP_DIR}/src/include ${PROJECT_SOURCE_DIR}/lwipport)
set(LWIP_COMPILER_FLAGS -Wno-unused-parameter -Wno-address)
# lwIP's file list also sets up its documentation: it writes a Doxyfile into lwIP's source
# tree and, without Doxygen, prints a message on every configure. Nothing of it is built
# here, so a copy of the list without that part (from "set(DOXYGEN_DIR" to its endif) is
# written into the build folder and included instead; lwIP's source stays as it is.
file(READ ${LWIP_DIR}/src/Filelists.cmake _lwip_filelists)
string(REGEX REPLACE "\nset\\(DOXYGEN_DIR.*\nendif \\(DOXYGEN_FOUND\\)\n" "\n" _lwip_filelists "${_lwip_filelists}")
file(WRITE ${PROJECT_BINARY_DIR}/lwip/Filelists.cmake "${_lwip_filelists}")
include(${PROJECT_BINARY_DIR}/lwip/Filelists.cmake)

# Strict C: the C library's headers then leave out the host's select declarations,
# which would clash with lwIP's own fd_set and struct timeval.
set_target_properties(lwipcore PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
add_library(vandrel_lwip INTERFACE)
target_link_libraries(vandrel_lwip INTERFACE lwipcore)
target_include_directories(vandrel_lwip INTERFACE ${LWIP_INCLUDE_DIRS})

add_library(vandrel_lwipport STATIC
  ${PROJECT_SOURCE_DIR}/lwipport/sys_arch.cpp
  ${PROJECT_SOURCE_DIR}/lwipport/loopif.cpp)
target_include_directories(vandrel_lwipport PUBLIC ${PROJECT_SOURCE_DIR}/lwipport ${LWIP_INCLUDE_DIRS})
target_link_libraries(vandrel_lwipport PUBLIC vandrel_bare lwipcore)
# lwIP calls the layer and the layer uses lwIP's statistics: each needs the other.
target_link_libraries(lwipcore INTERFACE vandrel_lwipport)
