/*
 * Adapts the typed SHA-1 and MD5 functions to the untyped operation pointers of SHashDescriptor
 * and publishes one constant table per hash. Each adapter only casts the context pointer back to
 * its real type, so a context must be used with the same descriptor from its init to its final.
 */
#include "security/HashDescriptor.h"

#include "security/MD5.h"
#include "security/SHA1.h"

namespace {

void SHA1InitOpaque(void* context) {
    SHA1Init(static_cast<SSHA1Context*>(context));
}
void SHA1UpdateOpaque(void* context, uint32_t length, const uint8_t* data) {
    SHA1Update(static_cast<SSHA1Context*>(context), length, data);
}
void SHA1FinalOpaque(void* context, uint32_t outputLength, uint8_t* output) {
    SHA1Final(static_cast<SSHA1Context*>(context), outputLength, output);
}
void MD5InitOpaque(void* context) {
    MD5Init(static_cast<SMD5Context*>(context));
}
void MD5UpdateOpaque(void* context, uint32_t length, const uint8_t* data) {
    MD5Update(static_cast<SMD5Context*>(context), length, data);
}
void MD5FinalOpaque(void* context, uint32_t outputLength, uint8_t* output) {
    MD5Final(static_cast<SMD5Context*>(context), outputLength, output);
}

}  // namespace

// The initialisers are positional and must follow the member order of SHashDescriptor.
const SHashDescriptor sha1 = {"sha1",         sizeof(SSHA1Context), kSHA1DigestSize, kSHA1BlockSize,
                              SHA1InitOpaque, SHA1UpdateOpaque,     SHA1FinalOpaque};
const SHashDescriptor md5 = {"md5",         sizeof(SMD5Context), kMD5DigestSize, kMD5BlockSize,
                             MD5InitOpaque, MD5UpdateOpaque,     MD5FinalOpaque};
