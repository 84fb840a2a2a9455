#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/collections/AccessLists.h"

class CMonitorChannel;
struct SAccessFileSettings;

// Who is on the other side of a conversation, for access decisions.
enum class EConversationClass : int32_t {
    Operator = 0,  // opened by this process on its operator's behalf (the remote-server connection)
    Local = 1,     // accepted from a loopback peer (for HTTP: with a local Host too)
    Remote = 2,    // everything else, also conversations a peer made this process open
};

// Classifies a conversation. `bOpenedByOperator`: opened by StartConnectionToServer or the automatic
// connection. `szPeerAddress`: the peer's address text (null or empty: unknown, so remote).
// `szHTTPHost`: the Host header of the HTTP or RTSP request being handled, null or empty when it has
// none (HTTP/1.0 tools and RTSP players send none: a loopback peer then stays local); a Host other than
// "localhost", a 127.x.y.z address or "[::1]" (each with or without a port) makes a loopback peer
// remote, so that a page of another site that a local browser opens is not trusted.
// `szServersAddress`: the one IPv4 address the servers listen on when they were narrowed to one (null,
// empty or "0.0.0.0": every address). A peer with that very address is this machine (the system gives
// a connection to one of its own addresses that address as its source, and refuses it as the source of
// a packet from outside), so it counts as loopback, and a Host naming that address as a local one.
// Reentrant.
EConversationClass ClassifyConversation(bool bOpenedByOperator, const char* szPeerAddress,
                                        const char* szHTTPHost, const char* szServersAddress = nullptr);

// True for 127.0.0.0/8, "::1" and "::ffff:127.x.y.z". Reentrant.
bool IsLoopbackAddressText(const char* szAddress);

// The name of a class for logs: "operator", "local" or "remote".
const char* GetConversationClassName(EConversationClass eClass);

// The server's access profile: what each class of conversation falls back on in the access lists.
// - Operator: trusted (every level 8, every check passes), as for any conversation this side opened.
// - Local: with loopback trust, the lists' own defaults (level 8, unknown users and devices accepted);
//   without it, as remote.
// - Remote: the access file's level and flags; with no (or a refused) file, level 1 and both flags clear.
// A listed user or device is checked against its password in every class but the operator's.
// Thread-safe: the settings are one atomic word, so an access file loaded while other threads decide
// access (Assign) is seen by each reader whole, old or new, and the object itself never moves, so the
// collections that refer to it stay valid.
class CAccessProfile {
  public:
    // No access file: loopback trusted, remote level 1, unknown users and devices refused.
    CAccessProfile();
    // From a loaded access file's settings.
    explicit CAccessProfile(const SAccessFileSettings& settings);
    CAccessProfile(const CAccessProfile&) = delete;
    CAccessProfile& operator=(const CAccessProfile&) = delete;

    // Takes `other`'s settings, at once for every thread.
    void Assign(const CAccessProfile& other);

    SAccessDefaults GetDefaults(EConversationClass eClass) const;
    bool IsLoopbackTrusted() const;

  private:
    // The remote defaults' level, its two "accept unknown" flags and the loopback trust, packed.
    static uint64_t Pack(const SAccessDefaults& remote, bool bLoopbackTrust);
    std::atomic<uint64_t> m_settings;
};

// A conversation as the access decisions see it: its class and its monitor channel (null: none).
struct SConversationAccess {
    EConversationClass eClass = EConversationClass::Remote;
    CMonitorChannel* pMonitorChannel = nullptr;
};

// The one rule for a conversation's access level to a device. `pConversation` null: the server itself
// (8). An operator conversation: 8. With a monitor channel: the channel's level (see
// CMonitorChannel::GetDeviceAccessLevel). Without one: 1 when the class does not accept unknown users,
// else the device's level in the lists with the class's default level. Any thread.
int32_t GetConversationDeviceAccessLevel(int32_t iDeviceId, const SConversationAccess* pConversation,
                                         const CAccessLists& lists, const CAccessProfile& profile);
// GetConversationDeviceAccessLevel compared with `iRequired`.
bool IsConversationDeviceAccessAllowed(int32_t iDeviceId, const SConversationAccess* pConversation,
                                       int32_t iRequired, const CAccessLists& lists,
                                       const CAccessProfile& profile);
// The level for file commands that name no device: 8 for the server itself and operator conversations;
// the channel's default level with a monitor channel; else the class's default level when it accepts
// unknown users, 1 otherwise. Any thread.
int32_t GetConversationDefaultFileAccessLevel(const SConversationAccess* pConversation,
                                              const CAccessLists& lists, const CAccessProfile& profile);
// A user's login check: operator conversations pass; others by the lists with the class's defaults.
bool CheckConversationUserPassword(EConversationClass eClass, const std::u16string& wstrUser,
                                   const std::u16string& wstrPassword, const CAccessLists& lists,
                                   const CAccessProfile& profile);
// A device's login check, the same way.
bool CheckConversationDevicePassword(EConversationClass eClass, int32_t iDeviceId,
                                     const std::u16string& wstrPassword, const CAccessLists& lists,
                                     const CAccessProfile& profile);
