#pragma once
#include <string>

// The command line of the utility.

enum class EViewKind { Automatic, Gtk, Terminal, Headless };

struct SProgramOptions {
    std::string listenAddress;              // --listen: the servers' address ("" = every interface)
    bool allowInsecure = true;              // --allow-insecure on|off: conversations without SSL/TLS
    bool allowSsl = true;                   // --allow-ssl on|off: SSL/TLS conversations
    EViewKind view = EViewKind::Automatic;  // --view gtk|terminal|headless
    std::string dataRoot;                   // --data-root: "" = the default below the user's data folder
    bool setHostClock = false;              // --set-host-clock: a given time sets the machine's clock
    std::string accessFile;                 // --access-file: "" = the default access file path
    std::string wireSpec;                   // --wire usb:VID:PID[:IF] | sim:DIR ("" = no coordinator)
    bool help = false;                      // --help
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
