#include "server/channels/DeviceStatusSnapshot.h"

CDeviceStatusSlot::CDeviceStatusSlot() : m_pCurrent(Make(CCaptureDeviceStatus())) {}

CStickyPtr<CDeviceStatusSlot::Counted> CDeviceStatusSlot::Make(const CCaptureDeviceStatus& status) {
    // MakeSticky always makes the counted implementation, whose count this slot reads.
    const CStickyPtr<CDeviceStatusSnapshot> made = MakeSticky<CDeviceStatusSnapshot>(status);
    return CStickyPtr<Counted>(static_cast<Counted*>(made.Get()));
}

CCaptureDeviceStatus& CDeviceStatusSlot::Writable() {
    // The count is read with acquire ordering and every Release is acquire-release: when it shows the
    // slot alone, every other holder's reads of the record happened before the writes that follow.
    // No new holder can appear meanwhile: references are only taken through Share(), under the
    // owner's lock that the caller holds.
    if (m_pCurrent->GetRefCount() != 1) m_pCurrent = Make(m_pCurrent->Status());
    return m_pCurrent->m_status;
}

void CDeviceStatusSlot::Assign(const CCaptureDeviceStatus& status) {
    if (m_pCurrent->GetRefCount() != 1) {
        m_pCurrent = Make(status);
        return;
    }
    m_pCurrent->m_status = status;
}

CStickyPtr<CDeviceStatusSnapshot> CDeviceStatusSlot::Share() const {
    return CStickyPtr<CDeviceStatusSnapshot>(m_pCurrent);
}
