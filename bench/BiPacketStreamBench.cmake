# ENet's reliable channel as the comparison for BiPacketStreamBench, used only when installed
# (Debian: libenet-dev).
find_path(QVX_ENET_INCLUDE_DIR enet/enet.h)
find_library(QVX_ENET_LIBRARY enet)
if(QVX_ENET_INCLUDE_DIR AND QVX_ENET_LIBRARY)
    target_include_directories(${name} PRIVATE ${QVX_ENET_INCLUDE_DIR})
    target_link_libraries(${name} PRIVATE ${QVX_ENET_LIBRARY})
    target_compile_definitions(${name} PRIVATE QVX_BENCH_ENET=1)
else()
    message(STATUS "BiPacketStreamBench: ENet not found, its comparison is left out")
endif()
