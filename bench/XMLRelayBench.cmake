# XMLRelayBench compares the relay server with pugixml (libpugixml-dev) when it is installed.
find_package(pugixml QUIET)
if(pugixml_FOUND)
    target_link_libraries(${name} PRIVATE pugixml::pugixml)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_PUGIXML=1)
else()
    message(STATUS "XMLRelayBench: pugixml not found, its comparison is left out")
endif()
