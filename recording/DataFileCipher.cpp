/*
 * XORs recording data with a repeating key, in step with the file position. SetKey rewinds the
 * key, so SetPosition comes after it; each Apply carries on where the last one stopped.
 */
#include "recording/DataFileCipher.h"

#include <cstring>

#include "foundation/Utf8.h"

void CDataFileCipher::SetKey(const std::u16string& key) {
    Clear();
    m_key = WideToUTF8(key);
}

void CDataFileCipher::Clear() {
    // The key is a secret of the configuration: do not leave its bytes behind in freed memory.
    volatile char* p = m_key.data();
    // Writing through a volatile pointer keeps the compiler from dropping the wipe as dead stores.
    for (size_t i = 0; i < m_key.size(); ++i) p[i] = 0;
    m_key.clear();
    m_key.shrink_to_fit();
    m_iKeyPosition = 0;
}

void CDataFileCipher::SetPosition(int64_t position) {
    if (m_key.empty() || position < 0) return;
    m_iKeyPosition = static_cast<int32_t>(position % static_cast<int64_t>(m_key.size()));
}

void CDataFileCipher::Apply(const uint8_t* input, uint8_t* output, uint32_t length) {
    if (m_key.empty()) {
        if (output != input && length > 0) std::memmove(output, input, length);
        return;
    }
    const int32_t keyLength = static_cast<int32_t>(m_key.size());
    // With a 3-byte key, SetPosition(5) gives 2; applying 2 bytes then uses key bytes 2 and 0 and
    // leaves 1.
    int32_t k = m_iKeyPosition;
    for (uint32_t i = 0; i < length; ++i) {
        output[i] = static_cast<uint8_t>(input[i] ^ static_cast<uint8_t>(m_key[static_cast<size_t>(k)]));
        if (++k == keyLength) k = 0;
    }
    m_iKeyPosition = k;
}
