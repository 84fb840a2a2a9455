#pragma once
#include <atomic>
#include <memory>
#include <utility>

// A member of an object that is made by the first caller that needs it and then kept, unchanged in
// place, until the owner goes: what most owners never use costs them one pointer.
//
// Get() returns the member, making it first when there is none. Two threads that make it at once each
// build one; the first to publish it wins and the other's copy is dropped before Get returns, so every
// caller sees the same object. Peek() returns it or null, never making it: readers that only ask for a
// value take the default when it was never made. It is never replaced or freed before the owner, so a
// pointer a caller holds stays valid as long as the owner lives.
//
// Thread-safe for making and finding the member; its own fields keep whatever locks their owner
// documents for them.
template <typename T>
class COnceMade {
public:
    COnceMade() = default;
    ~COnceMade() { std::unique_ptr<T> made(m_pMade.load(std::memory_order_acquire)); }
    COnceMade(const COnceMade&) = delete;
    COnceMade& operator=(const COnceMade&) = delete;

    // The member, or null when it was never made. Any thread.
    T* Peek() const { return m_pMade.load(std::memory_order_acquire); }

    // The member's `field`, or a default-made value of the field's type when the member was never made
    // (one shared value per type, made by the first such call in the process). Any thread.
    template <typename TValue>
    const TValue& PeekField(TValue T::*field) const {
        static const TValue kDefault{};
        const T* pMade = Peek();
        return pMade != nullptr ? pMade->*field : kDefault;
    }

    // The member, or a default-made one when it was never made (shared, as for PeekField). Any thread.
    const T& PeekOrDefault() const {
        static const T kDefault{};
        const T* pMade = Peek();
        return pMade != nullptr ? *pMade : kDefault;
    }

    // The member, made from `args` when there is none yet (`args` are used only then). Any thread.
    template <typename... TArgs>
    T& Get(TArgs&&... args) {
        T* pMade = m_pMade.load(std::memory_order_acquire);
        if (pMade != nullptr) return *pMade;
        auto made = std::make_unique<T>(std::forward<TArgs>(args)...);
        if (m_pMade.compare_exchange_strong(pMade, made.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            return *made.release();
        return *pMade;  // another thread made it first; ours goes with `made`
    }

private:
    std::atomic<T*> m_pMade{nullptr};
};
