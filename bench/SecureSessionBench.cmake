# OpenSSL's EVP (stream ciphers, binary-curve ECDSA) as the comparison of SecureSessionBench (the product
# links libcrypto for BIGNUM only; the other OpenSSL APIs appear in benchmarks alone).
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
    target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_OPENSSL=1)
else()
    message(STATUS "SecureSessionBench: OpenSSL not found, its comparison is left out")
endif()
