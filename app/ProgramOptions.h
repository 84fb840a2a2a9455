#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The command line of the utility.

enum class EViewKind { Automatic, Gtk, Terminal, Headless };

// A port the configuration device forwards for the relay server's monitors (--forward).
struct SForwardOption {
    std::string host;   // address or name of the service
    int32_t port = 0;   // 1..65535
    int32_t protocol = 0;  // 0 any, 1 TCP, 2 UDP
};

// A push application the relay server may send through (--push-application).
struct SPushApplicationOption {
    int64_t senderId = 0;
    std::string name;
    std::string keyFile;  // the file that holds the sender's secret (never the secret itself)
};

// The social-network service the local device's live broadcast is announced to (--social-broadcast):
// its address and the request's parameters as given (names channelID, toRecord, currentGPSLocation,
// broadcastName, broadcastDescription, broadcastCategory, uchgId; values URL-decoded).
struct SSocialBroadcastOption {
    std::string host;  // "" = no announcement
    int32_t port = 0;
    std::vector<std::pair<std::string, std::string>> parameters;
};

struct SProgramOptions {
    std::string listenAddress;              // --listen: the servers' address ("" = every interface)
    bool allowInsecure = true;              // --allow-insecure on|off: conversations without SSL/TLS
    bool allowSsl = true;                   // --allow-ssl on|off: SSL/TLS conversations
    EViewKind view = EViewKind::Automatic;  // --view gtk|terminal|headless
    std::string dataRoot;                   // --data-root: "" = the default below the user's data folder
    bool setHostClock = false;              // --set-host-clock: a given time sets the machine's clock
    std::string accessFile;                 // --access-file: "" = the default access file path
    std::string wireSpec;                   // --wire usb:VID:PID[:IF] | sim:DIR ("" = no coordinator)
    std::vector<SForwardOption> forwards;   // --forward HOST:PORT[/tcp|/udp], repeatable
    std::string pushHost;                   // --push-endpoint HOST:PORT ("" = the service's default)
    uint32_t pushPort = 0;                  //   its port (0 = the default)
    std::string pushPinFile;                // --push-pin FILE: the endpoint's DER certificate
    std::vector<SPushApplicationOption> pushApplications;  // --push-application ID:NAME:KEYFILE
    std::string pushDevicesFile;            // --push-devices-file PATH ("" = registrations not kept)
    int32_t packetPoolSize = 0;             // --packet-pool-size N (0 = the server's default, 2048)
    int32_t packetReserveMargin = 0;        // --packet-reserve-margin N (default 0)
    int32_t departedPacketsHold = 60;       // --departed-packets-hold SECONDS (default 60)
    bool streamDistribution = true;         // --stream-distribution on|off: streams hand media to local
                                            //   handlers and guests in sequence (off: on arrival)
    bool packetPoolDump = false;            // --packet-pool-dump on|off: log every pool packet once
                                            //   when the pool first runs dry
    bool help = false;                      // --help
    bool acceptUnsecuredPacketSessions = true;  // --accept-unsecured-packet-sessions on|off
    int32_t remoteTransport = 1;            // --remote-transport tcp|stream|datagrams: 1, 0, 2
    bool remoteKeepAll = false;             // --remote-keep-all on|off: a connection to the remote
                                            //   server through every local address (sends choose)
    std::string softwareUpdates;            // --software-updates DIR: installers offered ("" = none)
    std::string upgradeSite;                // --upgrade-site URL: the release site ("" = the built-in one)
    std::string upgradePinFile;             // --upgrade-pin FILE: the https:// site's DER certificate
    std::string recorderConfig;             // --recorder-config FILE: "qvx:MediaRecorderConfig" ("" = built-in)
    SSocialBroadcastOption socialBroadcast;  // --social-broadcast HOST:PORT[?NAME=VALUE&...]
};

// Parses `argv[1..argc)`. Options take their value as the next argument or after '='
// ("--view=headless"); --help and --set-host-clock take none. False with `*error` set for an
// unknown option, a missing or bad value, or a stray argument.
bool ParseProgramOptions(int argc, const char* const* argv, SProgramOptions* options, std::string* error);

// The --help text: one line per option.
std::string ProgramUsage(const char* program);

// The folder below which recordings, downloads and history go: `given` when set, else
// `xdgDataHome`/QVX when that is absolute, else `home`/.local/share/QVX. Trailing '/' are dropped.
// False with `*error` set when no folder can be chosen or the choice is the file-system root (nothing
// is ever written there).
bool ResolveDataRoot(const std::string& given, const std::string& xdgDataHome, const std::string& home,
                     std::string* dataRoot, std::string* error);
