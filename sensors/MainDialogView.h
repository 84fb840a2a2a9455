#pragma once
#include <cstdint>
#include <string>

// What the main dialog needs of the window, terminal or console that shows it, and of the desktop.
// The dialog (CMainDlg) holds the program's state and runs every operation; a view only shows that
// state and turns the operator's actions into commands.

// The operator's actions and the dialog's own notifications. The values of the controls are the ids
// of the dialog's controls; the two notifications are the window messages the dialog receives.
enum class EMainDialogCommand : uint32_t {
    LocalServer = 1003,     // "Local Server" chosen
    RemoteServer = 1004,    // "Remote Server" chosen
    Connect = 1006,         // "Connect"
    Config = 1007,          // "Config"
    Clear = 1008,           // "Clear"
    WebSite = 1010,         // "Web Site"
    Support = 1011,         // "Support"
    Upgrade = 1013,         // "Upgrade"
    CancelUpgrade = 1014,   // "Cancel Upgrade": stops a running upgrade download
    Close = 0x0010,         // the window is closed (or a termination signal arrived)
    UpgradeReady = 0x0401,  // the upgrader has an installer ready
    UpgradeBrowse = 0x0402, // the release site has no release folder: its address is opened or printed
};

// The view of the main dialog. Unless said otherwise, operations are called on the view's own
// (user-interface) thread, the thread that calls CMainDlg::HandleCommand.
class IMainDialogView {
  public:
    // Checks "Remote Server" (true) or "Local Server" (false).
    virtual void ShowServerMode(bool bRemote) = 0;
    // Enables or disables the remote controls: the address edit and "Connect".
    virtual void EnableRemoteControls(bool bEnable) = 0;
    // Replaces / returns the text of the remote server's address edit.
    virtual void SetAddressText(const std::u16string& text) = 0;
    virtual std::u16string GetAddressText() = 0;
    // Replaces the device id line ("Device ID: ?" until the dialog sets it).
    virtual void SetDeviceIdText(const std::u16string& text) = 0;
    // Empties the log; text appended afterwards starts at the top.
    virtual void ClearLog() = 0;

    // Appends rendered log text (one record: its line(s), each ending in "\r\n") at the end of the log
    // and keeps the end in sight. Any thread; never blocks for long and never calls the dialog back.
    virtual void AppendLog(const std::u16string& text) = 0;
    // Queues `command` for the user-interface thread, which passes it to CMainDlg::HandleCommand.
    // Any thread; never blocks.
    virtual void PostCommand(EMainDialogCommand command) = 0;

  protected:
    virtual ~IMainDialogView() = default;
};

// Opens web addresses, "mailto:" addresses and files with the desktop's handler.
class IDesktopLauncher {
  public:
    // Opens `target`. False when no handler could be started. User-interface thread.
    virtual bool OpenTarget(const std::u16string& target) = 0;

  protected:
    virtual ~IDesktopLauncher() = default;
};
