# OpenSSL's EVP_DecodeBlock as the comparison of Base64Bench (benchmark only).
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
    target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_OPENSSL=1)
else()
    message(STATUS "Base64Bench: OpenSSL not found, its comparison is left out")
endif()
