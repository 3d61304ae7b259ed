# Shared build helpers for the kernel, the port, the service layer and the programs.

# Warnings and code generation shared by every target of the project.
add_library(vandrel_flags INTERFACE)
target_compile_options(vandrel_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# Sanitizer builds, each in a build folder of its own (tools/test runs them). They apply to
# every target of the build: kernel, port, service layer, programs, harness and tests.
#  VANDREL_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer; any finding ends the
#                    process (no recovery), so a scenario child that trips one fails its test.
#  VANDREL_TSAN      ThreadSanitizer (tried by hand, not part of tools/test).
#  VANDREL_FUZZ      clang only: AddressSanitizer + UndefinedBehaviorSanitizer with libFuzzer's
#                    coverage in every library; the fuzz targets in tests/fuzz link libFuzzer.
option(VANDREL_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(VANDREL_SANITIZE OR VANDREL_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VANDREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VANDREL_FUZZ needs clang (CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
if(VANDREL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# vandrel_add_kernel(<target> <with_svc 0|1>)
# One static library holding the kernel and the host port in one configuration.
function(vandrel_add_kernel target with_svc)
  add_library(${target} STATIC ${VANDREL_KERNEL_SOURCES} ${VANDREL_PORT_SOURCES})
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/src/vand
    ${PROJECT_SOURCE_DIR}/ports/x86w32)
  target_compile_definitions(${target} PUBLIC VDL_WITH_SVC=${with_svc})
  target_link_libraries(${target} PUBLIC vandrel_flags Threads::Threads)
endfunction()

# vandrel_program(<name> BARE|SVC <sources...>)
# A console program with its own build of kernel and port (and service layer).
function(vandrel_program name kind)
  add_executable(${name} ${ARGN})
  if(kind STREQUAL "SVC")
    target_link_libraries(${name} PRIVATE vandrel_service)
  else()
    target_link_libraries(${name} PRIVATE vandrel_bare)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# Adds every direct subdirectory of the current source directory that has a CMakeLists.txt.
macro(vandrel_add_subdirectories)
  file(GLOB _vandrel_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _vandrel_children)
  foreach(_child ${_vandrel_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

# vandrel_gtest(<name> KERNEL bare|svc|none [SVC] SOURCES <files...> [LABELS <labels...>] [TIMEOUT <s>])
# A GoogleTest program; every test case becomes its own CTest test so that ctest -j
# runs them in parallel. Scenario tests boot the kernel in a child process through the
# harness in tests/harness.
function(vandrel_gtest name)
  cmake_parse_arguments(T "SVC" "KERNEL;TIMEOUT" "SOURCES;LABELS;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE vandrel_harness GTest::gtest GTest::gtest_main ${T_LIBS})
  if(T_SVC)
    target_link_libraries(${name} PRIVATE vandrel_service)
  elseif(T_KERNEL STREQUAL "bare")
    target_link_libraries(${name} PRIVATE vandrel_bare)
  elseif(T_KERNEL STREQUAL "svc")
    target_link_libraries(${name} PRIVATE vandrel_svc)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # Discovered tests cannot carry a list-valued property (it would split and take the
  # properties after it along), so several labels are joined into one: ctest -L matches
  # labels as regular expressions, and "kernel-slow" answers to -L kernel and -L slow.
  string(REPLACE ";" "-" _labels "${T_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT})
endfunction()
