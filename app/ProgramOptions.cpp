/*
 * Turns the command line into a filled SProgramOptions, supplies the help text and picks the data
 * folder. ParseProgramOptions walks the arguments once, splits each into a name and a value, and
 * hands most values to small parsers that answer only true or false; it then words the error
 * itself, naming the option and the value. Options are written as the walk goes on, so they are
 * meaningful only after a true return. ResolveDataRoot is independent of that walk: it works on
 * strings its caller passes in and reads no environment variable itself.
 */
#include "app/ProgramOptions.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/Encodings.h"
#include "sensors/WireConnectionFactory.h"
#include "sensors/upgrade/UpgradeHttpClient.h"

namespace {

// The transport of the connection to a remote server: TCP (1), a packet stream over UDP (0), or
// message packets over UDP (2).
bool ParseRemoteTransport(std::string_view value, int32_t* result) {
    // Matching is exact and case-sensitive. The header's default is 1, so leaving the option out
    // gives the same transport as "tcp".
    if (value == "tcp") {
        *result = 1;
    } else if (value == "stream") {
        *result = 0;
    } else if (value == "datagrams") {
        *result = 2;
    } else {
        return false;
    }
    return true;
}

// Accepts exactly "on" or "off"; "1", "yes", "ON" and an empty value are refused. `*result` is
// left as it was on failure.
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

// EViewKind::Automatic has no spelling here: it remains only when --view is not given.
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
        // Reading stops after a fourth digit, which is enough to tell that the part is too long
        // and keeps `number` at 9999 or less, so a long run of digits cannot overflow it.
        while (i < value.size() && value[i] >= '0' && value[i] <= '9' && digits < 4) {
            number = number * 10 + (value[i] - '0');
            ++digits;
            ++i;
        }
        // No digits means an empty part, as in "10..0.1" or an empty value, so "--listen=" is
        // refused and an empty listenAddress can only mean that the option was not given.
        if (digits == 0 || digits > 3 || number > 255) return false;
        ++parts;
        if (parts < 4) {
            if (i >= value.size() || value[i] != '.') return false;
            ++i;
        }
    }
    return i == value.size();
}

// A decimal number of at most 18 digits (so it fits without overflow) within [low, high].
bool ParseNumber(std::string_view text, int64_t low, int64_t high, int64_t* result) {
    // The largest 18-digit number, 999999999999999999, is below the int64_t limit of about
    // 9.22e18, so the loop needs no overflow check. Leading zeros count towards the 18 digits.
    if (text.empty() || text.size() > 18) return false;
    int64_t value = 0;
    for (char ch : text) {
        // Signs and spaces are refused too, so a negative number can never be given, whatever
        // `low` is.
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + (ch - '0');
    }
    // `*result` is written only after this check, so callers that start it at 0 still hold 0 after
    // a failure.
    if (value < low || value > high) return false;
    *result = value;
    return true;
}

// HOST:PORT with a non-empty host without ':' and a port of 1..65535.
bool ParseHostPort(std::string_view value, std::string* host, int64_t* port) {
    // For "host:5235" the colon is at 4, the name is "host" and the port text is "5235". A colon
    // at 0 would mean an empty host.
    const size_t colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = value.substr(0, colon);
    // Searching from the end finds the last colon, so an earlier one is still in the name. This
    // refuses "::1:80", whose name would be "::1".
    if (name.find(':') != std::string_view::npos) return false;
    // An empty port text, as in "host:", fails inside ParseNumber. The host is stored only after
    // the port has passed.
    if (!ParseNumber(value.substr(colon + 1), 1, 65535, port)) return false;
    *host = name;
    return true;
}

// HOST:PORT[/tcp|/udp] (no suffix: either protocol).
bool ParseForward(std::string_view value, SForwardOption* forward) {
    int32_t protocol = 0;
    // The suffix is everything behind the first '/', so "host:80/tcp/udp" yields "tcp/udp" and is
    // refused, as is a bare trailing '/'.
    if (const size_t slash = value.find('/'); slash != std::string_view::npos) {
        const std::string_view suffix = value.substr(slash + 1);
        if (suffix == "tcp")
            protocol = 1;
        else if (suffix == "udp")
            protocol = 2;
        else
            return false;
        // The suffix has to be cut off before ParseHostPort runs, because ParseNumber would refuse
        // "80/tcp" as a port.
        value = value.substr(0, slash);
    }
    int64_t port = 0;
    if (!ParseHostPort(value, &forward->host, &port)) return false;
    forward->port = static_cast<int32_t>(port);
    forward->protocol = protocol;
    return true;
}

// HOST:PORT[?NAME=VALUE&...]: the service and the announcement's parameters, each name one the
// request knows and given once; values are URL-decoded (an empty value leaves the parameter out).
bool ParseSocialBroadcast(std::string_view value, SSocialBroadcastOption* option) {
    // Names are compared exactly, including case. A new parameter has to be added here, or the
    // whole option is refused, and to the list in ProgramUsage.
    static constexpr std::string_view kNames[] = {"channelID",         "toRecord",      "currentGPSLocation",
                                                  "broadcastName",     "broadcastDescription",
                                                  "broadcastCategory", "uchgId"};
    std::string_view query;
    // The query is separated first so that a ':' inside a parameter value cannot be mistaken for
    // the one before the port.
    if (const size_t mark = value.find('?'); mark != std::string_view::npos) {
        query = value.substr(mark + 1);
        value = value.substr(0, mark);
    }
    int64_t port = 0;
    // Everything is collected in a local object and moved to `*option` at the end, so a failure
    // leaves `*option` untouched, and a repeated --social-broadcast replaces the earlier one whole
    // instead of adding to its parameters.
    SSocialBroadcastOption parsed;
    if (!ParseHostPort(value, &parsed.host, &port)) return false;
    parsed.port = static_cast<int32_t>(port);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        // When no '&' is left, `amp` is npos and substr takes the whole rest.
        // "toRecord=1&uchgId=5" gives "toRecord=1" and then "uchgId=5". One trailing '&' is
        // accepted because it leaves an empty query, but "&&" produces an empty pair and fails
        // below.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Only the first '=' separates name and value, so the value may contain further ones.
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return false;
        const std::string_view name = pair.substr(0, eq);
        bool known = false;
        for (std::string_view candidate : kNames) known = known || candidate == name;
        if (!known) return false;
        // Since unknown names are already refused, this list can hold at most one entry for each
        // name in kNames, and a linear search is enough.
        for (const auto& [given, unused] : parsed.parameters) {
            if (given == name) return false;
        }
        // Decoding comes after the splitting, so a separator written in encoded form stays part of
        // the value instead of ending it.
        std::string text(pair.substr(eq + 1));
        UrlDecodeInPlace(text);
        parsed.parameters.emplace_back(std::string(name), std::move(text));
    }
    *option = std::move(parsed);
    return true;
}

// SENDER:NAME:KEYFILE: a decimal sender id, a non-empty application name without ':' and a file.
bool ParsePushApplication(std::string_view value, SPushApplicationOption* application) {
    // Only the first two colons separate fields, so the key file's path may contain more.
    // "12:app:/k/a:b" has them at 2 and 6, which gives sender 12, name "app" and file "/k/a:b".
    const size_t first = value.find(':');
    if (first == std::string_view::npos) return false;
    const size_t second = value.find(':', first + 1);
    // `second == first + 1` is an empty name, and `second + 1 >= value.size()` an empty file.
    if (second == std::string_view::npos || second == first + 1 || second + 1 >= value.size()) return false;
    int64_t sender = 0;
    // The upper bound is the largest number ParseNumber can read, so in effect only 0 is excluded
    // by the range.
    if (!ParseNumber(value.substr(0, first), 1, INT64_C(999999999999999999), &sender)) return false;
    application->senderId = sender;
    application->name = value.substr(first + 1, second - first - 1);
    application->keyFile = value.substr(second + 1);
    return true;
}

}  // namespace

// Expects `*options` with its defaults in place and changes only what the arguments name. When an
// option is repeated the last value wins, except for --forward and --push-application, which add
// an entry each time.
bool ParseProgramOptions(int argc, const char* const* argv, SProgramOptions* options, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after --help, so a bad argument elsewhere on the line still makes
            // the call fail.
            options->help = true;
            continue;
        }
        if (arg == "--set-host-clock") {
            options->setHostClock = true;
            continue;
        }
        // Without this test the argument would reach the table of known names below and be
        // reported as unknown, which would mislead the operator.
        if (arg.starts_with("--set-host-clock=")) {
            *error = "--set-host-clock takes no value";
            return false;
        }
        std::string_view name = arg;
        std::string_view value;
        bool hasValue = false;
        // The split is at the first '=', so "--social-broadcast=h:80?toRecord=1" keeps
        // "h:80?toRecord=1" as its value. An argument without leading "--" is not split and ends
        // up reported as unknown in full.
        if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        // Lists the options that take a value. A new one needs an entry here and its own branch in
        // the chain below; with the entry alone it would fall into the last branch and overwrite
        // the data folder.
        const bool known = name == "--listen" || name == "--allow-insecure" || name == "--allow-ssl" ||
                           name == "--view" || name == "--data-root" || name == "--access-file" ||
                           name == "--wire" || name == "--forward" || name == "--push-endpoint" ||
                           name == "--push-pin" || name == "--push-application" ||
                           name == "--push-devices-file" || name == "--packet-pool-size" ||
                           name == "--packet-reserve-margin" || name == "--departed-packets-hold" ||
                           name == "--accept-unsecured-packet-sessions" ||
                           name == "--remote-transport" || name == "--remote-keep-all" ||
                           name == "--stream-distribution" ||
                           name == "--packet-pool-dump" || name == "--software-updates" ||
                           name == "--recorder-config" || name == "--upgrade-site" ||
                           name == "--upgrade-pin" || name == "--social-broadcast";
        if (!known) {
            *error = "unknown argument: " + std::string(arg);
            return false;
        }
        // "--view=" counts as having a value, an empty one, and is judged by the option's own
        // parser. Only a missing '=' takes the next argument.
        if (!hasValue) {
            if (i + 1 >= argc) {
                *error = "missing value for " + std::string(name);
                return false;
            }
            // Whatever follows is consumed as the value, even if it looks like an option: "--view
            // --help" fails with a bad value for --view and shows no help.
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
        } else if (name == "--accept-unsecured-packet-sessions") {
            ok = ParseSwitch(value, &options->acceptUnsecuredPacketSessions);
        } else if (name == "--remote-transport") {
            ok = ParseRemoteTransport(value, &options->remoteTransport);
        } else if (name == "--remote-keep-all") {
            ok = ParseSwitch(value, &options->remoteKeepAll);
        } else if (name == "--view") {
            ok = ParseView(value, &options->view);
        } else if (name == "--wire") {
            // The specification is parsed only to check it: `spec` is dropped and the text itself
            // is kept. This branch returns its own error so that it can include the parser's
            // reason.
            SWireSpec spec;
            std::string reason;
            options->wireSpec = value;
            if (!ParseWireSpec(options->wireSpec, &spec, &reason)) {
                *error = "bad value for --wire: '" + std::string(value) + "' (" + reason + ")";
                return false;
            }
        } else if (name == "--packet-pool-size" || name == "--packet-reserve-margin") {
            int64_t number = 0;
            const bool pool = name == "--packet-pool-size";
            // The pool size cannot be given as 0, which leaves 0 in packetPoolSize free to mean
            // the server's default. For the margin, 0 is an ordinary value.
            ok = pool ? ParseNumber(value, 64, 65536, &number) : ParseNumber(value, 0, 65536, &number);
            (pool ? options->packetPoolSize : options->packetReserveMargin) = static_cast<int32_t>(number);
        } else if (name == "--departed-packets-hold") {
            int64_t seconds = 0;
            ok = ParseNumber(value, 0, 86400, &seconds);
            options->departedPacketsHold = static_cast<int32_t>(seconds);
        } else if (name == "--stream-distribution") {
            ok = ParseSwitch(value, &options->streamDistribution);
        } else if (name == "--packet-pool-dump") {
            ok = ParseSwitch(value, &options->packetPoolDump);
        } else if (name == "--forward") {
            SForwardOption forward;
            ok = ParseForward(value, &forward);
            // The order of the entries matters, since a rule's index is its position in this list;
            // a refused value adds none.
            if (ok) options->forwards.push_back(forward);
        } else if (name == "--push-endpoint") {
            int64_t port = 0;
            ok = ParseHostPort(value, &options->pushHost, &port);
            options->pushPort = static_cast<uint32_t>(port);
        } else if (name == "--push-pin") {
            // An empty path is refused here and in the similar branches below because an empty
            // string in the options stands for "not given".
            ok = !value.empty();
            options->pushPinFile = value;
        } else if (name == "--push-application") {
            SPushApplicationOption application;
            ok = ParsePushApplication(value, &application);
            if (ok) options->pushApplications.push_back(application);
        } else if (name == "--push-devices-file") {
            ok = !value.empty();
            options->pushDevicesFile = value;
        } else if (name == "--access-file") {
            ok = !value.empty();
            options->accessFile = value;
        } else if (name == "--software-updates") {
            ok = !value.empty();
            options->softwareUpdates = value;
        } else if (name == "--upgrade-pin") {
            ok = !value.empty();
            options->upgradePinFile = value;
        } else if (name == "--upgrade-site") {
            // The download directory: an "http://" or "https://" address of a folder (its listing names
            // the releases).
            std::string host;
            std::string path;
            uint16_t port = 0;
            options->upgradeSite = value;
            // The emptiness test must come first, since back() on an empty view is undefined.
            // SplitUrl serves only as a check of the address; the host, port and path it yields
            // are dropped.
            ok = !value.empty() && value.back() == '/' &&
                 CUpgradeHttpClient::SplitUrl(options->upgradeSite, host, port, path);
        } else if (name == "--recorder-config") {
            ok = !value.empty();
            options->recorderConfig = value;
        } else if (name == "--social-broadcast") {
            ok = ParseSocialBroadcast(value, &options->socialBroadcast);
        } else {
            // The remaining known name is --data-root. Only emptiness is checked here;
            // ResolveDataRoot handles trailing slashes and refuses the root folder.
            ok = !value.empty();
            options->dataRoot = value;
        }
        if (!ok) {
            *error = "bad value for " + std::string(name) + ": '" + std::string(value) + "'";
            return false;
        }
    }
    // An https:// release site is taken only with the certificate it must present.
    if (options->upgradeSite.compare(0, 8, "https://") == 0 && options->upgradePinFile.empty()) {
        *error = "--upgrade-site " + options->upgradeSite + ": an https:// site needs --upgrade-pin FILE";
        // This test waits until all arguments are read, so --upgrade-pin may stand before or after
        // --upgrade-site.
        return false;
    }
    return true;
}

// `program` must not be null, as it is appended as a C string. The defaults and ranges in the text
// are typed by hand, so a change to SProgramOptions or to a ParseNumber range above must be
// repeated here, for instance the 60 seconds and 0 to 86400 of --departed-packets-hold.
std::string ProgramUsage(const char* program) {
    std::string text = "Usage: ";
    text += program;
    text +=
        " [options]\n"
        "Runs the sensor configurator with its relay server (TCP 12654, UDP 12655).\n"
        "  --listen ADDR            listen on this IPv4 address only (default: every interface)\n"
        "  --allow-insecure on|off  accept conversations without SSL/TLS (default: on)\n"
        "  --allow-ssl on|off       accept SSL/TLS conversations (default: on)\n"
        "  --accept-unsecured-packet-sessions on|off\n"
        "                           accept datagram sessions without a secure layer (default: on)\n"
        "  --remote-transport tcp|stream|datagrams\n"
        "                           how a remote server is reached: TCP, a packet stream over UDP,\n"
        "                           or message packets over UDP (default: tcp)\n"
        "  --remote-keep-all on|off  keep a connection to the remote server through every local\n"
        "                           address and send on the least loaded one (on), or only through\n"
        "                           the best-ranked address (off, the default)\n"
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
        "  --forward HOST:PORT[/tcp|/udp]\n"
        "                           a service the configuration device forwards for monitors that\n"
        "                           may reach it (repeatable; the rule index is the order given)\n"
        "  --push-endpoint HOST:PORT  the push service (default: fcm-xmpp.googleapis.com:5235)\n"
        "  --push-pin FILE          the push service's DER certificate; without it no credentials\n"
        "                           are sent\n"
        "  --push-application SENDER:NAME:KEYFILE\n"
        "                           a push application: sender id, name and the file holding its\n"
        "                           server key (repeatable)\n"
        "  --push-devices-file PATH  where push device registrations are kept (mode 0600)\n"
        "  --packet-pool-size N     binary packets the relay server keeps for receiving, relaying\n"
        "                           and resending media (64 to 65536; default 2048)\n"
        "  --packet-reserve-margin N  media packets kept for resending that a request for several\n"
        "                           packets at once must leave in place (default 0)\n"
        "  --departed-packets-hold SECONDS  how long media packets kept for resending wait for a\n"
        "                           device that left to come back (0 to 86400; default 60)\n"
        "  --stream-distribution on|off  local receivers and guests get a device's media in its\n"
        "                           stream's order (on, the default) or as it arrives (off)\n"
        "  --packet-pool-dump on|off  log every binary packet of the pool once, the first time a\n"
        "                           datagram finds the pool exhausted (default: off)\n"
        "  --software-updates DIR   offer the installers that DIR/SoftwareUpdates.txt lists (lines\n"
        "                           \"TYPE PLATFORM VERSION FILE\") to connecting programs of a lower\n"
        "                           version; DIR also serves /SoftwareUpdates/ (default: none offered)\n"
        "  --upgrade-site URL       the release site \"Upgrade\" reads: an http:// or https:// folder\n"
        "                           address ending in '/' (default: http://downloads.quorvex.example/dlds/)\n"
        "  --upgrade-pin FILE       the https:// release site's DER certificate (needed for https://)\n"
        "  --recorder-config FILE   how recordings are made (formats, signing, splitting...): one\n"
        "                           qvx:MediaRecorderConfig element; a malformed file is refused\n"
        "                           whole and logged (default: FLV for audio and video, raw else)\n"
        "  --social-broadcast HOST:PORT[?NAME=VALUE&...]\n"
        "                           announce the configuration device's live broadcast to this\n"
        "                           social-network service at start (names: channelID, toRecord,\n"
        "                           currentGPSLocation, broadcastName, broadcastDescription,\n"
        "                           broadcastCategory, uchgId; default: no announcement)\n"
        "  --help                   this text\n";
    return text;
}

// The first usable source wins and the later ones are not looked at. `*dataRoot` is written only
// on success, and the folder is neither created nor checked for existence.
bool ResolveDataRoot(const std::string& given, const std::string& xdgDataHome, const std::string& home,
                     std::string* dataRoot, std::string* error) {
    std::string root;
    if (!given.empty()) {
        // A given folder may be relative, unlike the two fallbacks, which count only when they
        // begin with '/'. With a relative `xdgDataHome` the choice passes on to `home`.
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
    // Dropping slashes stops at one character, so "/srv/qvx//" becomes "/srv/qvx" while "///"
    // becomes "/" and is caught here.
    if (root == "/") {
        *error = "the data folder must not be the file-system root";
        return false;
    }
    *dataRoot = root;
    return true;
}
