# qvx_library(<folder> [DEPENDS <targets>...])
# Builds every .cpp below <folder> into the static library qvx_<folder>. The project root is the
# include root, so headers are included as "foundation/Scheduler.h".
function(qvx_library folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    add_library(qvx_${folder} STATIC ${srcs})
    target_include_directories(qvx_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qvx_${folder} PUBLIC ${ARG_DEPENDS})
endfunction()
