#include "foundation/Sticky.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/WaitUntil.h"

namespace {

class ICounter : public virtual ISticky {
public:
    virtual int Value() const = 0;
};

// Records its destruction so tests can see when the last reference went.
class CCounter : public ICounter {
public:
    explicit CCounter(std::atomic<int>* destroyed, int value = 7) : m_destroyed(destroyed), m_value(value) {}
    ~CCounter() override { ++*m_destroyed; }
    int Value() const override { return m_value; }

private:
    std::atomic<int>* m_destroyed;
    int m_value;
};

class CLockableThing : public ILockableSticky {
public:
    explicit CLockableThing(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
    ~CLockableThing() override { ++*m_destroyed; }

private:
    std::atomic<int>* m_destroyed;
};

// An object that owns a reference to another, to show the assignment order.
class COwner : public virtual ISticky {
public:
    CStickyPtr<COwner> m_next;
};

}  // namespace

TEST(StickyTest, NewObjectStartsAtZeroAndLastReleaseDestroysIt) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteThreadObjectImpl<CCounter>(&destroyed, 3);
    EXPECT_EQ(object->GetRefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->AddRef(), 2);
    EXPECT_EQ(object->Value(), 3);
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(StickyTest, SimpleTemplateCountsWithoutLock) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteSimpleObjectImpl<CCounter>(&destroyed);
    EXPECT_EQ(object->GetRefCount(), 0);
    EXPECT_EQ(object->AddRef(), 1);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(StickyTest, HolderAssignedItsOwnPointerChangesNoCount) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteThreadObjectImpl<CCounter>(&destroyed);
    CStickyPtr<ICounter> holder(object);
    EXPECT_EQ(object->GetRefCount(), 1);
    holder = object;
    EXPECT_EQ(object->GetRefCount(), 1);
    CStickyPtr<ICounter>& self = holder;
    holder = self;  // self-assignment through the holder
    EXPECT_EQ(object->GetRefCount(), 1);
    holder = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(StickyTest, AssignmentKeepsNewObjectAliveWhenOldOwnsItsOnlyOtherReference) {
    // holder -> A, and A holds the only other reference to B. Assigning B to the holder destroys A,
    // which drops A's reference to B: B must already have the holder's reference by then.
    CStickyPtr<COwner> holder = MakeSticky<COwner>();
    COwner* b = new AutoDeleteThreadObjectImpl<COwner>();
    holder->m_next = b;
    holder = b;
    ASSERT_TRUE(holder);
    EXPECT_EQ(static_cast<AutoDeleteThreadObjectImpl<COwner>*>(holder.Get())->GetRefCount(), 1);
}

TEST(StickyTest, CopiesMovesAndDetachKeepOneCountPerHolder) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteThreadObjectImpl<CCounter>(&destroyed);
    {
        CStickyPtr<ICounter> a(object);
        CStickyPtr<ICounter> b(a);
        EXPECT_EQ(object->GetRefCount(), 2);
        CStickyPtr<ICounter> c(std::move(b));
        EXPECT_FALSE(b);
        EXPECT_EQ(object->GetRefCount(), 2);
        CStickyPtr<ISticky> base(a);  // converting copy
        EXPECT_EQ(object->GetRefCount(), 3);
        ICounter* raw = c.Detach();
        EXPECT_EQ(object->GetRefCount(), 3);
        CStickyPtr<ICounter> d;
        d.Attach(raw);
        EXPECT_EQ(object->GetRefCount(), 3);
        ICounter* counted = d.AddRefAndGet();
        EXPECT_EQ(object->GetRefCount(), 4);
        counted->Release();
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(StickyTest, LockableServesLockFromTheCountMutex) {
    std::atomic<int> destroyed{0};
    CStickyPtr<CLockableThing> holder(new AutoDeleteThreadObjectImpl<CLockableThing>(&destroyed));
    ILockable* lockable = holder.Get();
    EXPECT_FALSE(lockable->IsLocked());
    ASSERT_TRUE(lockable->Lock(INFINITE));
    EXPECT_TRUE(lockable->IsLocked());
    EXPECT_TRUE(lockable->IsLockedByCurrentThread());
    EXPECT_EQ(holder->AddRefLocked(), 2);
    EXPECT_EQ(holder->ReleaseLocked(), 1);
    // Not reaching zero leaves the caller's hold in place.
    EXPECT_TRUE(lockable->IsLockedByCurrentThread());
    lockable->Unlock();
    EXPECT_FALSE(lockable->IsLocked());
}

TEST(StickyTest, ReleaseLockedReachingZeroUnlocksThenDestroys) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteThreadObjectImpl<CLockableThing>(&destroyed);
    object->AddRef();
    ASSERT_TRUE(object->Lock(INFINITE));
    // Had the lock still been held, the mutex's destructor would have made a fatal report (abort).
    EXPECT_EQ(object->ReleaseLocked(), 0);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(StickyTest, ConcurrentAddRefReleaseFromManyThreadsDestroysExactlyOnce) {
    std::atomic<int> destroyed{0};
    CStickyPtr<ICounter> holder(new AutoDeleteThreadObjectImpl<CCounter>(&destroyed));
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                CStickyPtr<ICounter> copy(holder);
                EXPECT_EQ(copy->Value(), 7);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(destroyed.load(), 0);
    holder = nullptr;
    EXPECT_EQ(destroyed.load(), 1);
}

// A thread that holds the object's lock for the whole test; it lets go when told, or after 10 s so a
// failing test ends instead of hanging.
class CLockHolder {
public:
    explicit CLockHolder(ILockable* lockable)
        : m_thread([this, lockable] {
              lockable->Lock(INFINITE);
              m_held = true;
              test_support::WaitUntil([this] { return m_letGo.load(); }, 10'000);
              lockable->Unlock();
          }) {
        test_support::WaitUntil([this] { return m_held.load(); });
    }
    ~CLockHolder() { LetGo(); }
    void LetGo() {
        m_letGo = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_held{false}, m_letGo{false};
    std::thread m_thread;
};

TEST(StickyTest, AddRefAndReleaseDoNotWaitForAnotherThreadsHoldOfTheLock) {
    std::atomic<int> destroyed{0};
    CStickyPtr<CLockableThing> holder(new AutoDeleteThreadObjectImpl<CLockableThing>(&destroyed));
    CLockHolder lockHolder(holder.Get());
    ASSERT_TRUE(holder->IsLocked());
    EXPECT_EQ(holder->AddRef(), 2);
    EXPECT_EQ(holder->Release(), 1);
    {
        CStickyPtr<CLockableThing> copy(holder);
        EXPECT_EQ(static_cast<AutoDeleteThreadObjectImpl<CLockableThing>*>(copy.Get())->GetRefCount(), 2);
    }
    // Still the other thread's hold: nothing above waited for it.
    EXPECT_TRUE(holder->IsLocked());
    EXPECT_FALSE(holder->IsLockedByCurrentThread());
    lockHolder.LetGo();
    EXPECT_EQ(destroyed.load(), 0);
}

TEST(StickyTest, LastReleaseDestroysOnlyAfterAnotherThreadsHoldEnds) {
    std::atomic<int> destroyed{0};
    auto* object = new AutoDeleteThreadObjectImpl<CLockableThing>(&destroyed);
    object->AddRef();
    CLockHolder lockHolder(object);
    std::thread releaser([&] { EXPECT_EQ(object->Release(), 0); });
    // The count reaches 0 at once; the destruction waits for the hold.
    ASSERT_TRUE(test_support::WaitUntil([&] { return object->GetRefCount() == 0; }));
    EXPECT_EQ(destroyed.load(), 0);
    lockHolder.LetGo();
    releaser.join();
    EXPECT_EQ(destroyed.load(), 1);
}
