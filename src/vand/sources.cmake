# The kernel's sources, one per object; both kernel configurations build all of them.
file(GLOB VANDREL_KERNEL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
