#pragma once
// Which sanitizer this translation unit is compiled under, the same for g++ (which defines
// __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__) and clang (which answers __has_feature instead):
//   QVX_ADDRESS_SANITIZER  defined as 1 under AddressSanitizer
//   QVX_THREAD_SANITIZER   defined as 1 under ThreadSanitizer
//   QVX_ANY_SANITIZER      defined as 1 under either (their allocator replaces the C library's)

#if defined(__SANITIZE_ADDRESS__)
#define QVX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVX_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define QVX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QVX_THREAD_SANITIZER 1
#endif
#endif

#if defined(QVX_ADDRESS_SANITIZER) || defined(QVX_THREAD_SANITIZER)
#define QVX_ANY_SANITIZER 1
#endif
