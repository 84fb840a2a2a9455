#pragma once
#include "foundation/Sticky.h"
#include "platform/Wait.h"

// Holds a context's conversation lock (its own ILockable mutex, which is recursive) for a scope.
class CConversationLock {
  public:
    explicit CConversationLock(ILockable* pLockable) : m_pLockable(pLockable) { m_pLockable->Lock(INFINITE); }
    ~CConversationLock() { m_pLockable->Unlock(); }
    CConversationLock(const CConversationLock&) = delete;
    CConversationLock& operator=(const CConversationLock&) = delete;

  private:
    ILockable* m_pLockable;
};
