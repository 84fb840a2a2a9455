#include "app/ProgramOptions.h"

#include <cstring>
#include <string_view>

#include "sensors/WireConnectionFactory.h"

namespace {

bool ParseSwitch(std::string_view value, bool* result) {
    if (value == "on") {
        *result = true;
        return true;
    }
    if (value == "off") {
        *result = false;
        return true;
    }
    return false;
}

bool ParseView(std::string_view value, EViewKind* result) {
    if (value == "gtk")
        *result = EViewKind::Gtk;
    else if (value == "terminal")
        *result = EViewKind::Terminal;
    else if (value == "headless")
        *result = EViewKind::Headless;
    else
        return false;
    return true;
}

// An IPv4 address in dotted-quad form (the servers listen on IPv4): four parts of one to three
// digits, each at most 255, and nothing else.
bool IsDottedQuad(std::string_view value) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        int number = 0;
        int digits = 0;
        while (i < value.size() && value[i] >= '0' && value[i] <= '9' && digits < 4) {
            number = number * 10 + (value[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || number > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= value.size() || value[i] != '.') return false;
            ++i;
        }
    }
    return i == value.size();
}

}  // namespace

bool ParseProgramOptions(int argc, const char* const* argv, SProgramOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            options->help = true;
            continue;
        }
        if (arg == "--set-host-clock") {
            options->setHostClock = true;
            continue;
        }
        if (arg.starts_with("--set-host-clock=")) {
            *error = "--set-host-clock takes no value";
            return false;
        }
        std::string_view name = arg;
        std::string_view value;
        bool hasValue = false;
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        const bool known = name == "--listen" || name == "--allow-insecure" || name == "--allow-ssl" ||
                           name == "--view" || name == "--data-root" || name == "--access-file" ||
                           name == "--wire";
        if (!known) {
            *error = "unknown argument: " + std::string(arg);
            return false;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                *error = "missing value for " + std::string(name);
                return false;
            }
            value = argv[++i];
        }
        bool ok = true;
        if (name == "--listen") {
            ok = IsDottedQuad(value);
            options->listenAddress = value;
        } else if (name == "--allow-insecure") {
            ok = ParseSwitch(value, &options->allowInsecure);
        } else if (name == "--allow-ssl") {
            ok = ParseSwitch(value, &options->allowSsl);
        } else if (name == "--view") {
            ok = ParseView(value, &options->view);
        } else if (name == "--wire") {
            SWireSpec spec;
            std::string reason;
            options->wireSpec = value;
            if (!ParseWireSpec(options->wireSpec, &spec, &reason)) {
                *error = "bad value for --wire: '" + std::string(value) + "' (" + reason + ")";
                return false;
            }
        } else if (name == "--access-file") {
            ok = !value.empty();
            options->accessFile = value;
        } else {
            ok = !value.empty();
            options->dataRoot = value;
        }
        if (!ok) {
            *error = "bad value for " + std::string(name) + ": '" + std::string(value) + "'";
            return false;
        }
    }
    return true;
}

std::string ProgramUsage(const char* program) {
    std::string text = "Usage: ";
    text += program;
    text +=
        " [options]\n"
        "Runs the sensor configurator with its relay server (TCP 12654, UDP 12655).\n"
        "  --listen ADDR            listen on this IPv4 address only (default: every interface)\n"
        "  --allow-insecure on|off  accept conversations without SSL/TLS (default: on)\n"
        "  --allow-ssl on|off       accept SSL/TLS conversations (default: on)\n"
        "  --view gtk|terminal|headless\n"
        "                           the window, the terminal console or plain output (default: the\n"
        "                           window when a display exists, else the console on a terminal,\n"
        "                           else plain output)\n"
        "  --data-root DIR          recordings, downloads and history go below DIR\n"
        "                           (default: $XDG_DATA_HOME/QVX, else ~/.local/share/QVX)\n"
        "  --access-file PATH       who may log in from other machines (default:\n"
        "                           $XDG_CONFIG_HOME/QVX/access.xml, else ~/.config/QVX/access.xml)\n"
        "  --wire usb:VID:PID[:IF]|sim:DIR\n"
        "                           the sensor coordinator: the USB device with these hexadecimal\n"
        "                           vendor and product ids (and interface), or the simulated bus in\n"
        "                           DIR (default: none; the sensor pages say the wire is not ready)\n"
        "  --set-host-clock         a time from a server or a GPS fix also sets this machine's clock\n"
        "                           (needs the right to set it; default: only the server's own\n"
        "                           clock moves)\n"
        "  --help                   this text\n";
    return text;
}

bool ResolveDataRoot(const std::string& given, const std::string& xdgDataHome, const std::string& home,
                     std::string* dataRoot, std::string* error) {
    std::string root;
    if (!given.empty()) {
        root = given;
    } else if (!xdgDataHome.empty() && xdgDataHome[0] == '/') {
        root = xdgDataHome + "/QVX";
    } else if (!home.empty() && home[0] == '/') {
        root = home + "/.local/share/QVX";
    } else {
        *error = "no data folder: set --data-root, XDG_DATA_HOME or HOME";
        return false;
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (root == "/") {
        *error = "the data folder must not be the file-system root";
        return false;
    }
    *dataRoot = root;
    return true;
}
