#pragma once
#include "sensors/MainDialogView.h"

class CMainDlg;
namespace platform {
class TerminationSignals;
}

// A view that also runs the dialog's modal loop on the calling (user-interface) thread.
class IMainDialogWindow : public IMainDialogView {
  public:
    ~IMainDialogWindow() override = default;

    // Shows the view, calls CMainDlg::OnInitDialog, then passes the operator's commands and the queued
    // ones to CMainDlg::HandleCommand until one ends the dialog. A termination signal (from `signals`)
    // closes the dialog as the window's close does. Returns the dialog's result, 0.
    virtual int Run(CMainDlg& dialog, platform::TerminationSignals& signals) = 0;
};
