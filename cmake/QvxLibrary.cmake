# The standard headers most sources include, precompiled once per library (and once for all fuzz
# targets): parsing them again for every source was about 40 % of a library source's compile time in
# the sanitizer trees. A source still includes what it uses; the precompiled header only saves the
# parsing.
set(QVX_STD_PCH <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstring> <deque> <functional> <limits> <map> <memory> <mutex> <set> <string> <string_view>
    <unordered_map> <utility> <vector>)

# qvx_library(<folder> [DEPENDS <targets>...])
# Builds every .cpp below <folder> into the static library qvx_<folder>. The project root is the
# include root, so headers are included as "foundation/Scheduler.h".
function(qvx_library folder)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    add_library(qvx_${folder} STATIC ${srcs})
    target_include_directories(qvx_${folder} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(qvx_${folder} PUBLIC ${ARG_DEPENDS})
    target_precompile_headers(qvx_${folder} PRIVATE ${QVX_STD_PCH})
endfunction()

# qvx_links_from_header(<source> <tag> <out-var> <out-present>)
# Reads the first line comment "// <tag>: lib1 lib2" of <source> into <out-var>, and sets <out-present>
# to TRUE when every named library is a target of this build.
function(qvx_links_from_header src tag out_links out_present)
    file(STRINGS ${src} links_line LIMIT_COUNT 1 REGEX "^// ${tag}:")
    string(REPLACE "// ${tag}:" "" links "${links_line}")
    separate_arguments(links)
    set(present TRUE)
    foreach(lib ${links})
        if(NOT TARGET ${lib})
            set(present FALSE)
        endif()
    endforeach()
    set(${out_links} ${links} PARENT_SCOPE)
    set(${out_present} ${present} PARENT_SCOPE)
endfunction()
