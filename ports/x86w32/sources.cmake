# The host port's sources, with its host layer (the only files that include POSIX headers).
file(GLOB VANDREL_PORT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host/*.cpp)
