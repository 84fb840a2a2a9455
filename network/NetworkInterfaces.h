#pragma once
#include <cstdint>

class INetworkAddressChangesListener;

// One local IPv4 address of one interface.
struct SNetworkInterfaceEntry {
    static constexpr int kNameLength = 256;    // at most 255 characters are kept, always terminated
    static constexpr int kAddressLength = 20;  // dotted text, terminated

    char16_t m_wszName[kNameLength];
    char m_szAddress[kAddressLength];
    char m_szSecondAddress[kAddressLength];     // a further address; the system update leaves it empty
    char m_szBroadcastAddress[kAddressLength];  // empty when the interface has none
    int32_t m_iRank;                            // lower is preferred (see EInterfaceRank)
    int32_t m_iType;                            // EInterfaceType
    bool m_bPresent;                            // confirmed by the update under way
};

// Interface type, decided from the interface name.
enum EInterfaceType : int32_t {
    itUnknown = 0,
    itLoopback = 1,
    itWired = 2,
    itWireless = 3,
    itCellular = 4,  // cellular or serial link
    itTunnel = 5,
};

// The usable IPv4 interfaces of the machine, one entry per local address, refreshed on demand.
// Every operation but SetChangesListener takes the list's lock for its whole run (without limit), so
// any thread may call any of them. Entry pointers and texts point into the list: they are valid
// only until the next update, so copy what you need at once.
class INetworkInterfaces {
public:
    virtual int32_t GetCount() = 0;
    // The entry, or null when `iIndex` is negative or not below the count.
    virtual const SNetworkInterfaceEntry* GetEntry(int32_t iIndex) = 0;
    // The entry's texts, or null for a bad index.
    virtual const char* GetAddress(int32_t iIndex) = 0;
    virtual const char* GetSecondAddress(int32_t iIndex) = 0;
    virtual const char* GetBroadcastAddress(int32_t iIndex) = 0;
    // The entry's rank, or -1 for a bad index.
    virtual int32_t GetRank(int32_t iIndex) = 0;
    // The entry's type, or 0 for a bad index.
    virtual int32_t GetType(int32_t iIndex) = 0;
    // Stores the listener told of new and lost addresses (no reference is taken; null: none). The
    // listener is called with the list's lock held, so it must not wait on another thread that uses
    // the list.
    virtual void SetChangesListener(INetworkAddressChangesListener* pListener) = 0;
    // Update() when updating is enabled, else false.
    virtual bool UpdateIfEnabled() = 0;
    // Enables or disables updating; returns the previous setting.
    virtual bool SetUpdateEnabled(bool bEnabled) = 0;
    // Refreshes the list from the system. True when it changed (an entry added, re-addressed or
    // dropped).
    virtual bool Update() = 0;

protected:
    virtual ~INetworkInterfaces() = default;
};
