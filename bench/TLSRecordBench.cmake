# OpenSSL's libssl as the comparison of TLSRecordBench (TLS 1.0 through memory BIOs); the product
# itself never links libssl.
find_package(OpenSSL QUIET COMPONENTS SSL Crypto)
if(OpenSSL_FOUND)
    target_link_libraries(${name} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_OPENSSL=1)
else()
    message(STATUS "TLSRecordBench: OpenSSL not found, its comparison is left out")
endif()
