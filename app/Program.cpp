#include "app/Program.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/ConsoleView.h"
#include "app/DesktopLauncher.h"
#include "app/PinnedCertificateFile.h"
#include "app/ProgramOptions.h"
#include "app/ProgramServices.h"
#include "foundation/ExceptionHandling.h"
#include "foundation/FileHelpers.h"
#include "foundation/Randomizer.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "network/SocketConnectionsProvider.h"
#include "platform/Clock.h"
#include "platform/CrashReport.h"
#include "platform/Environment.h"
#include "platform/ErrorCodes.h"
#include "platform/FileSystem.h"
#include "platform/Socket.h"
#include "platform/TerminationSignals.h"
#include "sensors/MainDialog.h"
#include "sensors/usb/LibUsbWireBus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessFile.h"

namespace {

constexpr const char* kApplicationName = "QVX Monitor Application";

void WriteError(const std::string& text) {
    const std::string line = text + "\n";
    platform::WriteAll(2, line.data(), line.size());
}

// Whether the servers can listen on `address` ("" and 0.0.0.0: every interface): a socket bound to it
// (on any free port) tells, and `error` receives the reason when it cannot be.
bool IsListenAddressOnThisMachine(const std::string& address, std::string* error) {
    if (address.empty() || address == "0.0.0.0") return true;
    const uint32_t parsed = platform::ParseIpv4Address(address.c_str());
    if (parsed == platform::kIpv4None) {
        *error = "not an IPv4 address";
        return false;
    }
    int openError = 0;
    platform::UniqueSocket socket(platform::OpenSocket(platform::SocketKind::kDatagram, &openError));
    if (!socket.IsValid()) {
        *error = platform::ErrorText(openError);
        return false;
    }
    const int bound = platform::Bind(socket.Get(), platform::Ipv4Endpoint{parsed, 0});
    if (bound == 0) return true;
    *error = bound == platform::kErrorAddressNotAvailable ? "the address is not on this machine"
                                                          : platform::ErrorText(bound);
    return false;
}

// Whether files can be made in the folder `path`: a sub-folder is made there and removed again.
bool IsDirectoryWritable(const std::string& path) {
    const std::string probe = path + "/.qvx-write-check-" + std::to_string(platform::MonotonicMicroseconds());
    if (!platform::CreateDirectory(probe.c_str())) return false;
    platform::RemoveDirectory(probe.c_str());
    return true;
}

// The view the options ask for, else the window when a display exists, else the console on a
// terminal, else plain output.
std::unique_ptr<IMainDialogWindow> MakeView(EViewKind kind, WindowViewFactory windowFactory, int* argc,
                                            char*** argv) {
    if (kind == EViewKind::Gtk || (kind == EViewKind::Automatic && CDesktopLauncher::HasDisplay())) {
        if (windowFactory) {
            if (auto window = windowFactory(argc, argv)) return window;
        }
        if (kind == EViewKind::Gtk) {
            WriteError(windowFactory ? "The window cannot be shown (no display)"
                                     : "This build has no window view");
            return nullptr;
        }
    }
    const bool terminal = platform::IsTerminal(0) && platform::IsTerminal(1);
    if (kind == EViewKind::Terminal || (kind == EViewKind::Automatic && terminal)) {
        return std::make_unique<CConsoleView>(true);
    }
    return std::make_unique<CConsoleView>(false);
}

// Everything between the crash-report set-up and the release of the thread's trace storage: the data
// folder, the network layer, the view and the dialog's modal run. Returns the exit code.
int RunDialog(const SProgramOptions& options, const std::vector<uint8_t>& upgradePin,
              WindowViewFactory windowFactory, platform::TerminationSignals& signals, int* argc,
              char*** argv) {
    CTraceFrame frame("WinMain");
    SeedThreadRandom();

    std::string dataRoot;
    std::string error;
    if (!ResolveDataRoot(options.dataRoot, platform::GetEnvironmentVariable("XDG_DATA_HOME"),
                         platform::GetHomeDirectory(), &dataRoot, &error)) {
        WriteError(error);
        return 1;
    }
    if (!CreateDirectoryPath(UTF8ToWide(dataRoot.data(), dataRoot.size()))) {
        WriteError("Cannot create the data folder " + dataRoot);
        return 1;
    }
    std::vector<SStatusNotice> startNotices;
    if (!IsDirectoryWritable(dataRoot)) {
        // The status page is public: its line names the problem, the log and administrators the path.
        const std::u16string wstrEffect =
            u" cannot be written: recordings, downloads, history files, tracker lists and upgrades will "
            u"not be stored";
        startNotices.push_back(
            {u"The data folder" + wstrEffect, u"The data folder " + UTF8ToWide(dataRoot) + wstrEffect});
    }

    // The socket factory and the host address resolution; the dialog gives the provider its socket
    // traffic listener when it starts the services.
    CSocketConnectionsProvider* provider = GetSocketConnectionsProvider();
    CMessagingProtocolManagement::PrepareProcessNetworking(provider, nullptr);

    std::unique_ptr<IMainDialogWindow> view = MakeView(options.view, windowFactory, argc, argv);
    if (!view) return 1;
    CConsoleView* console = dynamic_cast<CConsoleView*>(view.get());
    CDesktopLauncher launcher(CDesktopLauncher::HasDisplay(), [console](const std::string& text) {
        if (console) {
            console->WriteLine(text);
        } else {
            WriteError(text);
        }
    });

    SProgramServicesSettings servicesSettings;
    servicesSettings.allowInsecure = options.allowInsecure;
    servicesSettings.allowSsl = options.allowSsl;
    servicesSettings.dataRoot = dataRoot;
    servicesSettings.setHostClock = options.setHostClock;
    servicesSettings.wireSpec = options.wireSpec;
    servicesSettings.forwards = options.forwards;
    servicesSettings.pushHost = options.pushHost;
    servicesSettings.pushPort = options.pushPort;
    servicesSettings.pushPinFile = options.pushPinFile;
    servicesSettings.pushApplications = options.pushApplications;
    servicesSettings.pushDevicesFile = options.pushDevicesFile;
    servicesSettings.packetPoolSize = options.packetPoolSize;
    servicesSettings.packetReserveMargin = options.packetReserveMargin;
    servicesSettings.departedPacketsHold = options.departedPacketsHold;
    servicesSettings.acceptUnsecuredPacketSessions = options.acceptUnsecuredPacketSessions;
    servicesSettings.remoteTransport = options.remoteTransport;
    servicesSettings.remoteKeepAll = options.remoteKeepAll;
    servicesSettings.streamDistribution = options.streamDistribution;
    servicesSettings.packetPoolDump = options.packetPoolDump;
    servicesSettings.softwareUpdates = options.softwareUpdates;
    servicesSettings.recorderConfig = options.recorderConfig;
    servicesSettings.socialBroadcast = options.socialBroadcast;
    servicesSettings.upgradeSite = options.upgradeSite;
    servicesSettings.upgradePin = upgradePin;
    servicesSettings.accessFile =
        options.accessFile.empty() ? GetDefaultAccessFilePath() : options.accessFile;
    CProgramServices services(servicesSettings);

    SMainDialogSettings dialogSettings;
    dialogSettings.listenAddress = options.listenAddress;
    dialogSettings.startNotices = std::move(startNotices);
    int exitCode = 0;
    {
        CMainDlg dialog(services, *view, provider, &launcher, dialogSettings);
        exitCode = view->Run(dialog, signals);
    }
    provider->SetSocketObjectFactory(nullptr);
    return exitCode;
}

}  // namespace

int RunProgram(int argc, char** argv, WindowViewFactory windowFactory) {
    SProgramOptions options;
    std::string error;
    const char* program = argc > 0 ? argv[0] : "qvx-configurator";
    if (!ParseProgramOptions(argc, argv, &options, &error)) {
        WriteError(std::string(program) + ": " + error + " (--help lists the options)");
        return 2;
    }
    if (options.help) {
        const std::string usage = ProgramUsage(program);
        platform::WriteAll(1, usage.data(), usage.size());
        return 0;
    }
    // An address the servers cannot listen on would leave the program half-working (the ports look
    // taken, so it turns into a device of a server that is not there): refused like a bad argument.
    if (!IsListenAddressOnThisMachine(options.listenAddress, &error)) {
        WriteError(std::string(program) + ": --listen " + options.listenAddress + ": " + error);
        return 2;
    }
    // The release site's certificate is read now, so that a wrong file is named at start, not at the
    // first "Upgrade".
    std::vector<uint8_t> upgradePin;
    if (!options.upgradePinFile.empty() &&
        !ReadPinnedCertificateFile(options.upgradePinFile, &upgradePin, &error)) {
        WriteError(std::string(program) + ": --upgrade-pin " + options.upgradePinFile + ": " + error);
        return 2;
    }

    // Before any thread starts, so that every thread inherits the blocked termination signals.
    platform::TerminationSignals signals;
    int signalError = 0;
    if (!signals.Open(&signalError)) {
        WriteError("Cannot watch termination signals: " + std::string(strerror(signalError)));
        return 1;
    }
    InitApplicationExceptionHandling(kApplicationName, true, true);
    RegisterUsbWireBackend();  // --wire usb:VID:PID opens the coordinator through libusb
    const int exitCode = RunDialog(options, upgradePin, windowFactory, signals, &argc, &argv);
    platform::FreeThreadExVarsStorage();
    return exitCode;
}
