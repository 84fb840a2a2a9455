#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "foundation/Sticky.h"
#include "network/ConnectionInterfaces.h"

// A counted copy of a message text that many connections queue without copying it again (see
// IInternetConnection::SendShared). Made once by its sender through MakeSticky<CSharedBytes>; the
// bytes never change afterwards, so any thread may read them.
class CSharedBytes : public ISharedBytes {
  public:
    // Copies `iLength` bytes at `pData`; an object whose copy failed (no memory, a length below 1 or
    // a null pointer) has length 0.
    CSharedBytes(const void* pData, int32_t iLength);
    CSharedBytes(const CSharedBytes&) = delete;
    CSharedBytes& operator=(const CSharedBytes&) = delete;

    const uint8_t* GetBytes() const override { return m_pBytes.get(); }
    int32_t GetLength() const override { return m_iLength; }

  private:
    struct SFree {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t, SFree> m_pBytes;
    int32_t m_iLength = 0;
};
