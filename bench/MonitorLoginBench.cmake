# OpenSSL's EVP MD5 as the comparison of MonitorLoginBench (the bare digest of the same passwords).
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
    target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_OPENSSL=1)
else()
    message(STATUS "MonitorLoginBench: OpenSSL not found, its comparison is left out")
endif()
