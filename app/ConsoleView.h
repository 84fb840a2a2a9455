#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "app/MainDialogWindow.h"
#include "platform/WakeDescriptor.h"

// The dialog on standard output, without a window: each log record is one line, state changes are
// lines of the controls' texts ("Local Server", "Remote Server", "Device ID: N"). With `bInteractive`
// it is the terminal console and also reads commands, one per line, from standard input:
//   local, remote, connect [address], config, website, support, upgrade, clear, help, quit
// Without it (headless) it only waits for a termination signal.
//
// Output lines are written whole under one lock, so records of several threads never mix.
//
// Headless, while Run runs, log records (AppendLog) are gathered in memory and written together:
// the user-interface thread writes them at most kLogFlushDelayMs after the first of them came, and
// at once when kLogBufferBytes fill up, when any other line is written (which follows them), when Run
// returns, and when the process dies of a fault or an abort (see platform/CrashSignals.h). A busy
// server's many records cost one system call a batch instead of one each. The terminal console
// writes every record at once.
class CConsoleView final : public IMainDialogWindow {
  public:
    static constexpr int kLogFlushDelayMs = 100;        // a gathered record waits at most this long
    static constexpr size_t kLogBufferBytes = 0x10000;  // records gathered at most before a write

    explicit CConsoleView(bool bInteractive, int inputFd = 0, int outputFd = 1);
    ~CConsoleView() override;

    void ShowServerMode(bool bRemote) override;
    void EnableRemoteControls(bool bEnable) override;
    void SetAddressText(const std::u16string& text) override;
    std::u16string GetAddressText() override;
    void SetDeviceIdText(const std::u16string& text) override;
    void ClearLog() override;
    void AppendLog(const std::u16string& text) override;
    void PostCommand(EMainDialogCommand command) override;

    int Run(CMainDlg& dialog, platform::TerminationSignals& signals) override;

    // Writes `line` and a line end. Any thread.
    void WriteLine(const std::string& line);

  private:
    void Write(const std::string& text);
    // A log record: gathered while gathering is on, else written at once.
    void WriteRecord(const std::string& text);
    // Writes the gathered records (m_outputMutex held).
    void FlushLocked();
    // Gathering starts with Run's loop and ends (with a write of what was gathered) when Run returns.
    void StartGathering();
    void StopGathering();
    // The crash callback: writes the gathered records of the gathering view without a lock.
    static void FlushAtCrash();
    // Handles one line of input. Returns true when it ended the dialog.
    bool HandleInputLine(CMainDlg& dialog, const std::string& line);
    // Runs the queued commands. Returns true when one ended the dialog.
    bool RunQueuedCommands(CMainDlg& dialog);

    const bool m_bInteractive;
    const int m_inputFd;
    const int m_outputFd;
    std::mutex m_outputMutex;
    std::mutex m_queueMutex;
    std::deque<EMainDialogCommand> m_queue;
    platform::WakeDescriptor m_wake;

    // The gathered records: m_nGathered bytes of m_pGathered. Written under m_outputMutex; the byte
    // count is atomic so that the crash callback reads only bytes that were copied in whole.
    std::unique_ptr<char[]> m_pGathered;
    std::atomic<size_t> m_nGathered{0};
    bool m_bGathering = false;             // guarded by m_outputMutex
    platform::WakeDescriptor m_flushWake;  // readable: records wait to be written
    static std::atomic<CConsoleView*> s_pGatheringView;

    // The state a window's controls would hold (user-interface thread).
    std::u16string m_address;
    bool m_bRemoteControlsEnabled = false;
};
