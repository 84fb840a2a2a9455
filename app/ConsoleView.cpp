/*
 * Runs the dialog over plain file descriptors. Run waits in one loop for termination signals,
 * posted commands, operator input and gathered log records, and ends when a command ends the
 * dialog. Other threads hand over work through the command queue or the record buffer, each under
 * its own mutex and with its own wake descriptor. Log records pass through WriteRecord, which may
 * gather them; other text passes through Write, which flushes the gathered records first so that
 * the output keeps its order.
 */
#include "app/ConsoleView.h"

#include <cstring>

#include "foundation/Utf8.h"
#include "platform/Clock.h"
#include "platform/CrashSignals.h"
#include "platform/Environment.h"
#include "platform/TerminationSignals.h"
#include "sensors/MainDialog.h"

namespace {

constexpr size_t kMaxInputLine = 4096;  // a longer input line is dropped, not grown without bound

constexpr const char* kHelpText =
    "Commands: local (Local Server), remote (Remote Server), connect [HOST[:PORT]] (Connect),\n"
    "          config (Config), website (Web Site), support (Support), upgrade (Upgrade),\n"
    "          cancel (Cancel Upgrade), clear (Clear), help, quit";

// Cuts blanks at the ends only: " connect  host\r" becomes "connect  host". Counting '\r' as blank
// lets input lines that end in "\r\n" work too.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

// Static because the crash callback takes no argument; null means that no view has records to
// save.
std::atomic<CConsoleView*> CConsoleView::s_pGatheringView{nullptr};

CConsoleView::CConsoleView(bool bInteractive, int inputFd, int outputFd)
    : m_bInteractive(bInteractive), m_inputFd(inputFd), m_outputFd(outputFd) {}

CConsoleView::~CConsoleView() {
    // Takes this view out of s_pGatheringView before its buffer is freed; after a finished Run
    // gathering is already off and this does nothing.
    StopGathering();
}

void CConsoleView::Write(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    FlushLocked();  // records gathered before this line go first
    platform::WriteAll(m_outputFd, text.data(), text.size());
}

void CConsoleView::WriteRecord(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (!m_bGathering) {
        platform::WriteAll(m_outputFd, text.data(), text.size());
        return;
    }
    size_t used = m_nGathered.load(std::memory_order_relaxed);
    // With 65000 bytes gathered, a record of 536 bytes still fits exactly (65536). One of 600 does
    // not, so the 65000 bytes are written first and the record starts a new batch at offset 0.
    if (used + text.size() > kLogBufferBytes) {
        FlushLocked();
        used = 0;
        // A record larger than the whole buffer is written directly. The flush just above keeps it
        // behind the older records.
        if (text.size() > kLogBufferBytes) {
            platform::WriteAll(m_outputFd, text.data(), text.size());
            return;
        }
    }
    std::memcpy(m_pGathered.get() + used, text.data(), text.size());
    // The release order pairs with the acquire load in FlushAtCrash: whoever sees the new count
    // also sees the bytes it covers.
    m_nGathered.store(used + text.size(), std::memory_order_release);
    // The first record of a batch tells the user-interface thread to write the batch soon.
    if (used == 0) m_flushWake.Wake();
}

void CConsoleView::FlushLocked() {
    const size_t used = m_nGathered.load(std::memory_order_relaxed);
    if (used == 0) return;
    // The count falls to zero only after the write, so a crash between the two steps repeats the
    // batch rather than losing it.
    platform::WriteAll(m_outputFd, m_pGathered.get(), used);
    m_nGathered.store(0, std::memory_order_release);
}

void CConsoleView::StartGathering() {
    // Without a working wake descriptor the loop would not learn that records wait, so they keep
    // going out at once.
    if (m_bInteractive || !m_flushWake.IsValid()) return;
    std::lock_guard<std::mutex> lock(m_outputMutex);
    // The buffer must exist before the view is published to the crash callback. StopGathering
    // keeps it, so it lives as long as the view.
    if (!m_pGathered) m_pGathered = std::make_unique<char[]>(kLogBufferBytes);
    m_bGathering = true;
    s_pGatheringView.store(this, std::memory_order_release);
    platform::SetCrashCallback(&CConsoleView::FlushAtCrash);
}

void CConsoleView::StopGathering() {
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (!m_bGathering) return;
    m_bGathering = false;
    CConsoleView* self = this;
    // Unregisters only if this view is still the published one; a view that started gathering
    // later keeps its place and its callback.
    if (s_pGatheringView.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel))
        platform::SetCrashCallback(nullptr);
    FlushLocked();
}

// Takes no lock, because the thread that crashed may itself hold m_outputMutex and would then wait
// forever.
void CConsoleView::FlushAtCrash() {
    CConsoleView* view = s_pGatheringView.load(std::memory_order_acquire);
    if (view == nullptr) return;
    const size_t used = view->m_nGathered.load(std::memory_order_acquire);
    if (used != 0) platform::WriteAll(view->m_outputFd, view->m_pGathered.get(), used);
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
    std::string out = WideToUTF8(text);
    // Records end in "\r\n"; a console line ends in "\n". Each "\r\n" loses its "\r" in place.
    size_t kept = 0;
    // Since kept never passes i, no unread character is overwritten. "a\r\nb\r" becomes "a\nb\r":
    // a '\r' without a following '\n' stays.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
        out[kept++] = out[i];
    }
    out.resize(kept);
    // An empty text still gives one empty line.
    if (out.empty() || out.back() != '\n') out += '\n';
    WriteRecord(out);
}

void CConsoleView::PostCommand(EMainDialogCommand command) {
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(command);
    }
    // Wakes the loop only after the command is queued, so the woken thread finds it.
    m_wake.Wake();
}

bool CConsoleView::RunQueuedCommands(CMainDlg& dialog) {
    // Draining comes before the queue is read. In the other order, the wake of a command posted
    // just after the queue was found empty could be swallowed, and the command would sit there
    // until the next one.
    m_wake.Drain();
    for (;;) {
        EMainDialogCommand command;
        {
            // The lock covers only the removal, so a command being handled may itself call
            // PostCommand without a deadlock.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_queue.empty()) return false;
            command = m_queue.front();
            m_queue.pop_front();
        }
        // Commands queued behind the one that ends the dialog are not run.
        if (dialog.HandleCommand(command)) return true;
    }
}

bool CConsoleView::HandleInputLine(CMainDlg& dialog, const std::string& raw) {
    const std::string line = Trim(raw);
    if (line.empty()) return false;
    const size_t space = line.find_first_of(" \t");
    // Without a blank, space is npos and the whole line is the word. "connect host:80" splits into
    // "connect" and "host:80".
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
        // A bare "connect" keeps the address set earlier.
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
    StartGathering();
    // Whatever way Run ends, the gathered records are written and later ones go out at once.
    struct SGatheringEnd {
        CConsoleView* view;
        ~SGatheringEnd() { view->StopGathering(); }
    } gatheringEnd{this};
    int64_t llFlushDueMs = 0;  // when the gathered records are written; 0: none wait
    for (;;) {
        const int fds[4] = {signals.GetDescriptor(), m_wake.GetDescriptor(), inputOpen ? m_inputFd : -1,
                            m_flushWake.GetDescriptor()};
        int timeoutMs = -1;
        // With a due time of 5100 and the clock at 5030 the wait is at most 70 ms. A due time
        // already passed gives 0, and with none set -1 waits without limit.
        if (llFlushDueMs != 0) {
            const int64_t llLeft = llFlushDueMs - platform::MonotonicMilliseconds();
            timeoutMs = llLeft > 0 ? static_cast<int>(llLeft) : 0;
        }
        // Bit i of the result stands for fds[i]: 1 for signals, 2 for posted commands, 4 for
        // input, 8 for gathered records.
        const unsigned ready = platform::WaitReadable(fds, 4, timeoutMs);
        if (ready & 8u) {
            m_flushWake.Drain();
            // A due time already set is kept, so a steady stream of records cannot push the write
            // back.
            if (llFlushDueMs == 0) llFlushDueMs = platform::MonotonicMilliseconds() + kLogFlushDelayMs;
        }
        // The due time may outlive its batch when Write or a full buffer flushed earlier. The
        // flush then finds nothing, or writes newer records a little sooner.
        if (llFlushDueMs != 0 && platform::MonotonicMilliseconds() >= llFlushDueMs) {
            llFlushDueMs = 0;
            std::lock_guard<std::mutex> lock(m_outputMutex);
            FlushLocked();
        }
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
            // One read may bring several lines or only part of one; the unfinished rest stays in
            // pending for the next read.
            while ((newline = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                // This is the tail of a line whose beginning was dropped, so it must not run as a
                // command; normal handling resumes with the next line.
                if (droppingLongLine) {
                    droppingLongLine = false;
                    continue;
                }
                if (HandleInputLine(dialog, line)) return 0;
            }
            // Checked after the complete lines are taken out, so only an unfinished line counts
            // against the limit.
            if (pending.size() > kMaxInputLine) {
                pending.clear();
                droppingLongLine = true;
                WriteLine("Input line too long: dropped");
            }
        }
    }
}
