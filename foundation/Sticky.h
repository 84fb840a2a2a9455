#pragma once
#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "foundation/MutualExclusion.h"

// Reference counting. Classes list the interfaces they serve; the object actually created is an
// AutoDeleteThreadObjectImpl<T> (an atomic count beside the object's own CMutualExclusion, for objects
// several threads share) or an AutoDeleteSimpleObjectImpl<T> (no lock, one thread at a time). Either
// deletes the object when its count reaches 0. A new object has count 0: its creator takes the first
// reference.

class ISticky {
public:
    virtual int32_t AddRef() = 0;
    virtual int32_t Release() = 0;

protected:
    virtual ~ISticky() = default;
};

// An object whose count mutex also guards the object, for owners that lock it from outside.
class ILockable {
public:
    virtual bool Lock(uint32_t timeoutMs) = 0;
    virtual void Unlock() = 0;
    virtual bool IsLocked() = 0;
    virtual bool IsLockedByCurrentThread() = 0;

protected:
    virtual ~ILockable() = default;
};

// Changes the count while the caller already holds the object's lock (through ILockable::Lock).
class ILockableSticky : public virtual ISticky, public virtual ILockable {
public:
    virtual int32_t AddRefLocked() = 0;
    // When the count reaches 0, unlocks the caller's hold once, then destroys the object.
    virtual int32_t ReleaseLocked() = 0;
};

namespace sticky_detail {

// The count and the object's lock. The ILockable and ILockableSticky operations are served here when
// T has them, so each object has exactly one count and one lock. The count is an atomic, so AddRef and
// Release never wait for the lock; the destruction after the last Release still waits until no other
// thread holds the lock.
template <class T, bool kLockable = std::is_base_of_v<ILockable, T>,
          bool kLockableSticky = std::is_base_of_v<ILockableSticky, T>>
class ThreadCounted : public T {
public:
    using T::T;

protected:
    // Deletes the most-derived object; used once the count has reached 0.
    virtual void DestroySelf() = 0;

    std::atomic<int32_t> m_iRefCount{0};
    mutable CMutualExclusion m_refMutex;
};

template <class T>
class ThreadCounted<T, true, false> : public ThreadCounted<T, false, false> {
public:
    using ThreadCounted<T, false, false>::ThreadCounted;
    bool Lock(uint32_t timeoutMs) override { return this->m_refMutex.Lock(timeoutMs); }
    void Unlock() override { this->m_refMutex.Unlock(); }
    bool IsLocked() override { return this->m_refMutex.IsLocked(); }
    bool IsLockedByCurrentThread() override { return this->m_refMutex.IsLockedByCurrentThread(); }
};

template <class T>
class ThreadCounted<T, true, true> : public ThreadCounted<T, true, false> {
public:
    using ThreadCounted<T, true, false>::ThreadCounted;
    int32_t AddRefLocked() override { return this->m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t ReleaseLocked() override {
        const int32_t count = this->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            this->m_refMutex.Unlock();
            this->DestroySelf();
        }
        return count;
    }
};

}  // namespace sticky_detail

// Thread-shared counted object over T. AddRef and Release are safe from any thread and never block,
// except the last Release: it takes and gives back the object's lock before the destruction (so an
// object is never destroyed under another thread's hold), which then runs on the releasing thread.
template <class T>
class AutoDeleteThreadObjectImpl final : public sticky_detail::ThreadCounted<T> {
    using Base = sticky_detail::ThreadCounted<T>;

public:
    template <class... Args>
    explicit AutoDeleteThreadObjectImpl(Args&&... args) : Base(std::forward<Args>(args)...) {}

    // A new reference is always taken from an existing one, so the increment needs no ordering.
    int32_t AddRef() override { return this->m_iRefCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Acquire-release, so every use of the object by other holders happens before its destruction.
    int32_t Release() override {
        const int32_t count = this->m_iRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0) {
            { CMutualExclusionLock wait(this->m_refMutex); }
            this->DestroySelf();
        }
        return count;
    }

    // The current count (for tests and diagnostics).
    int32_t GetRefCount() const { return this->m_iRefCount.load(std::memory_order_acquire); }

protected:
    void DestroySelf() override { delete this; }
};

// Counted object over T for one thread at a time: no lock.
template <class T>
class AutoDeleteSimpleObjectImpl final : public T {
public:
    template <class... Args>
    explicit AutoDeleteSimpleObjectImpl(Args&&... args) : T(std::forward<Args>(args)...) {}

    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override {
        const int32_t count = --m_iRefCount;
        if (count == 0) delete this;
        return count;
    }
    int32_t GetRefCount() const { return m_iRefCount; }

private:
    int32_t m_iRefCount = 0;
};

// Holds one counted reference. Null is allowed. Not thread-safe itself: one holder, one thread at a time.
template <class T = ISticky>
class CStickyPtr {
public:
    CStickyPtr() = default;
    CStickyPtr(T* p) : m_p(p) {  // NOLINT(google-explicit-constructor): holders take pointers freely
        if (m_p) m_p->AddRef();
    }
    CStickyPtr(const CStickyPtr& other) : CStickyPtr(other.m_p) {}
    CStickyPtr(CStickyPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    CStickyPtr(const CStickyPtr<U>& other) : CStickyPtr(other.Get()) {}
    ~CStickyPtr() {
        if (m_p) m_p->Release();
    }

    // Assigning the held pointer changes nothing. Otherwise the new object gains its reference before
    // the old one loses its own, so an object assigned over its only owner stays alive.
    CStickyPtr& operator=(T* p) {
        if (p == m_p) return *this;
        if (p) p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old) old->Release();
        return *this;
    }
    CStickyPtr& operator=(const CStickyPtr& other) { return *this = other.m_p; }
    CStickyPtr& operator=(CStickyPtr&& other) noexcept {
        if (this != &other) {
            T* old = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (old) old->Release();
        }
        return *this;
    }

    // Adds a reference for what the holder holds (for a caller that hands the pointer out counted).
    T* AddRefAndGet() const {
        if (m_p) m_p->AddRef();
        return m_p;
    }
    // Gives up the held reference without releasing it; the caller owns it.
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // Takes over a reference the caller already owns (no AddRef).
    void Attach(T* p) {
        T* old = m_p;
        m_p = p;
        if (old) old->Release();
    }

    T* Get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const T* p) const { return m_p == p; }

private:
    T* m_p = nullptr;
};

// Creates a thread-shared counted T and returns the creator's reference.
template <class T, class... Args>
CStickyPtr<T> MakeSticky(Args&&... args) {
    return CStickyPtr<T>(new AutoDeleteThreadObjectImpl<T>(std::forward<Args>(args)...));
}
