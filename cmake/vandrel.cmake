# Shared build helpers for the kernel, the port, the service layer and the programs.

# Warnings and code generation shared by every target of the project.
add_library(vandrel_flags INTERFACE)
target_compile_options(vandrel_flags INTERFACE
  -Wall -Wextra -Wno-unused-parameter
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
if(VANDREL_SANITIZE)
  target_compile_options(vandrel_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vandrel_flags INTERFACE -fsanitize=address,undefined)
endif()
if(VANDREL_TSAN)
  target_compile_options(vandrel_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vandrel_flags INTERFACE -fsanitize=thread)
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
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
