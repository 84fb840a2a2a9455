#include "app/ConsoleView.h"

#include "foundation/Utf8.h"
#include "platform/Environment.h"
#include "platform/TerminationSignals.h"
#include "sensors/MainDialog.h"

namespace {

constexpr size_t kMaxInputLine = 4096;  // a longer input line is dropped, not grown without bound

constexpr const char* kHelpText =
    "Commands: local (Local Server), remote (Remote Server), connect [HOST[:PORT]] (Connect),\n"
    "          config (Config), website (Web Site), support (Support), upgrade (Upgrade),\n"
    "          cancel (Cancel Upgrade), clear (Clear), help, quit";

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

CConsoleView::CConsoleView(bool bInteractive, int inputFd, int outputFd)
    : m_bInteractive(bInteractive), m_inputFd(inputFd), m_outputFd(outputFd) {}

void CConsoleView::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    platform::WriteAll(m_outputFd, text.data(), text.size());
}

void CConsoleView::WriteLine(const std::string& line) {
    Write(line + "\n");
}

void CConsoleView::ShowServerMode(bool bRemote) {
    WriteLine(bRemote ? "Remote Server" : "Local Server");
}

void CConsoleView::EnableRemoteControls(bool bEnable) {
    m_bRemoteControlsEnabled = bEnable;
}

void CConsoleView::SetAddressText(const std::u16string& text) {
    m_address = text;
    WriteLine("Address: " + WideToUTF8(text));
}

std::u16string CConsoleView::GetAddressText() {
    return m_address;
}

void CConsoleView::SetDeviceIdText(const std::u16string& text) {
    WriteLine(WideToUTF8(text));
}

void CConsoleView::ClearLog() {
    // A terminal is cleared (cursor home, erase screen); plain output cannot be taken back.
    if (m_bInteractive) Write("\x1b[H\x1b[2J");
}

void CConsoleView::AppendLog(const std::u16string& text) {
    std::string line = WideToUTF8(text);
    // Records end in "\r\n"; a console line ends in "\n".
    std::string out;
    out.reserve(line.size());
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\r' && i + 1 < line.size() && line[i + 1] == '\n') continue;
        out += line[i];
    }
    if (out.empty() || out.back() != '\n') out += '\n';
    Write(out);
}

void CConsoleView::PostCommand(EMainDialogCommand command) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(command);
    }
    m_wake.Wake();
}

bool CConsoleView::RunQueuedCommands(CMainDlg& dialog) {
    m_wake.Drain();
    for (;;) {
        EMainDialogCommand command;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) return false;
            command = m_queue.front();
            m_queue.pop_front();
        }
        if (dialog.HandleCommand(command)) return true;
    }
}

bool CConsoleView::HandleInputLine(CMainDlg& dialog, const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty()) return false;
    const size_t space = line.find_first_of(" \t");
    const std::string word = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));

    if (word == "local") return dialog.HandleCommand(EMainDialogCommand::LocalServer);
    if (word == "remote") return dialog.HandleCommand(EMainDialogCommand::RemoteServer);
    if (word == "connect") {
        // As in the window, the address and "Connect" are usable in Remote Server mode only.
        if (!m_bRemoteControlsEnabled) {
            WriteLine("Connect is available in Remote Server mode (command: remote)");
            return false;
        }
        if (!argument.empty()) SetAddressText(UTF8ToWide(argument.data(), argument.size()));
        return dialog.HandleCommand(EMainDialogCommand::Connect);
    }
    if (word == "config") return dialog.HandleCommand(EMainDialogCommand::Config);
    if (word == "website") return dialog.HandleCommand(EMainDialogCommand::WebSite);
    if (word == "support") return dialog.HandleCommand(EMainDialogCommand::Support);
    if (word == "upgrade") return dialog.HandleCommand(EMainDialogCommand::Upgrade);
    if (word == "cancel") return dialog.HandleCommand(EMainDialogCommand::CancelUpgrade);
    if (word == "clear") return dialog.HandleCommand(EMainDialogCommand::Clear);
    if (word == "quit" || word == "exit") return dialog.HandleCommand(EMainDialogCommand::Close);
    if (word == "help") {
        WriteLine(kHelpText);
        return false;
    }
    WriteLine("Unknown command: " + word + " (help lists the commands)");
    return false;
}

int CConsoleView::Run(CMainDlg& dialog, platform::TerminationSignals& signals) {
    WriteLine("Sorrelby Configuration");
    if (m_bInteractive) WriteLine(kHelpText);
    dialog.OnInitDialog();
    WriteLine("Config: " + WideToUTF8(dialog.GetConfigUrl()));

    std::string pending;
    bool inputOpen = m_bInteractive;
    bool droppingLongLine = false;
    for (;;) {
        const int fds[3] = {signals.GetDescriptor(), m_wake.GetDescriptor(), inputOpen ? m_inputFd : -1};
        const unsigned ready = platform::WaitReadable(fds, 3, -1);
        if (ready & 1u) {
            if (signals.TakePending() != 0) {
                dialog.HandleCommand(EMainDialogCommand::Close);
                return 0;
            }
        }
        if ((ready & 2u) && RunQueuedCommands(dialog)) return 0;
        if (ready & 4u) {
            char buffer[1024];
            const int64_t n = platform::ReadAvailable(m_inputFd, buffer, sizeof(buffer));
            if (n <= 0) {
                // End of input (or a closed terminal) ends the console as "quit" does.
                dialog.HandleCommand(EMainDialogCommand::Close);
                return 0;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t newline;
            while ((newline = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                if (droppingLongLine) {
                    droppingLongLine = false;
                    continue;
                }
                if (HandleInputLine(dialog, line)) return 0;
            }
            if (pending.size() > kMaxInputLine) {
                pending.clear();
                droppingLongLine = true;
                WriteLine("Input line too long: dropped");
            }
        }
    }
}
