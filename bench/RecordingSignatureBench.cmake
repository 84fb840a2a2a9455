# OpenSSL's EVP ECDSA as the comparison of RecordingSignatureBench (the product links libcrypto for
# BIGNUM only; the other OpenSSL APIs appear in this benchmark alone).
find_package(OpenSSL QUIET COMPONENTS Crypto)
if(OpenSSL_FOUND)
    target_link_libraries(${name} PRIVATE OpenSSL::Crypto)
    target_compile_definitions(${name} PRIVATE QVX_BENCH_OPENSSL=1)
else()
    message(STATUS "RecordingSignatureBench: OpenSSL not found, its comparison is left out")
endif()
