#pragma once
#include <deque>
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
class CConsoleView final : public IMainDialogWindow {
  public:
    explicit CConsoleView(bool bInteractive, int inputFd = 0, int outputFd = 1);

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

    // The state a window's controls would hold (user-interface thread).
    std::u16string m_address;
    bool m_bRemoteControlsEnabled = false;
};
