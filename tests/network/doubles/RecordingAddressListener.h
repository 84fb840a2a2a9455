/*
 * Turns each listener callback into one text line and appends it to a list that a test can read
 * back. The callbacks all go through Record, which updates the list and the last provider together
 * under one mutex. Readers take the same mutex and get the list as a copy, so callbacks may arrive
 * on another thread meanwhile.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "network/NetworkAddressChangesListener.h"

// An address-change listener that records its calls as "new eth9 10.9.0.1 rank 1 type 2" /
// "lost …", and the provider key it was given.
class RecordingAddressListener : public INetworkAddressChangesListener {
public:
    void Disconnect() override { Record("disconnect", nullptr, nullptr, 0, 0, "") ; }
    void HandleNewNetworkAddress(INetworkConnectionsProvider* pProvider, const char16_t* wszName, int32_t iType,
                                 int32_t iRank, const char* szAddress) override {
        Record("new", pProvider, wszName, iType, iRank, szAddress);
    }
    void HandleLostNetworkAddresses(INetworkConnectionsProvider* pProvider, const char16_t* wszName, int32_t iType,
                                    int32_t iRank, const char* szAddress) override {
        Record("lost", pProvider, wszName, iType, iRank, szAddress);
    }

    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.clear();
    }
    INetworkConnectionsProvider* LastProvider() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lastProvider;
    }

private:
    void Record(const char* what, INetworkConnectionsProvider* provider, const char16_t* name, int32_t type,
                int32_t rank, const char* address) {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::string line = what;
        // Disconnect passes a null name, so its line is the bare word. With a name, the address
        // must be non-null too, since it is appended as a C string.
        if (name != nullptr) {
            line += " " + WideToUTF8(std::u16string(name)) + " " + address + " rank " + std::to_string(rank) +
                    " type " + std::to_string(type);
        }
        m_calls.push_back(line);
        // Overwritten by every call, so a disconnect sets it back to null, while Clear leaves it
        // alone.
        m_lastProvider = provider;
    }

    std::mutex m_mutex;
    std::vector<std::string> m_calls;
    INetworkConnectionsProvider* m_lastProvider = nullptr;
};
