/*
 * Passes time queries on to the counted relay manager, and answers 0 when it has none.
 */
#include "sensors/ManagerMessagingClock.h"

#include "server/MessagingProtocolManagement.h"

CManagerMessagingClock::CManagerMessagingClock(CMessagingProtocolManagement* pManager)
    : m_pManager(pManager) {}

int64_t CManagerMessagingClock::GetCurrentTime() {
    return m_pManager ? m_pManager->GetCurrentTime() : 0;
}
