#include "app/gtk/GtkView.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <deque>
#include <mutex>
#include <string>

#include "foundation/Utf8.h"
#include "platform/TerminationSignals.h"
#include "sensors/MainDialog.h"

namespace {

class CGtkView final : public IMainDialogWindow {
  public:
    CGtkView() { Build(); }
    ~CGtkView() override {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (m_flushSource != 0) g_source_remove(m_flushSource);
        m_flushSource = 0;
        if (m_bandUpdate != 0) g_source_remove(m_bandUpdate);
        m_bandUpdate = 0;
        if (m_window) gtk_widget_destroy(m_window);
    }

    void ShowServerMode(bool bRemote) override {
        m_bUpdating = true;
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(bRemote ? m_remoteRadio : m_localRadio), TRUE);
        m_bUpdating = false;
    }
    void EnableRemoteControls(bool bEnable) override {
        // The remote controls, walked as a table as the dialog keeps them.
        for (GtkWidget* control : {m_addressEdit, m_connectButton})
            gtk_widget_set_sensitive(control, bEnable);
    }
    void SetAddressText(const std::u16string& text) override {
        gtk_entry_set_text(GTK_ENTRY(m_addressEdit), WideToUTF8(text).c_str());
    }
    std::u16string GetAddressText() override {
        const char* text = gtk_entry_get_text(GTK_ENTRY(m_addressEdit));
        return UTF8ToWide(text, strlen(text));
    }
    void SetDeviceIdText(const std::u16string& text) override {
        gtk_label_set_text(GTK_LABEL(m_deviceIdLabel), WideToUTF8(text).c_str());
    }
    void ClearLog() override { gtk_text_buffer_set_text(m_logBuffer, "", 0); }

    void AppendLog(const std::u16string& text) override {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_pendingLog += WideToUTF8(text);
        ScheduleFlushLocked();
    }
    void PostCommand(EMainDialogCommand command) override {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_pendingCommands.push_back(command);
        ScheduleFlushLocked();
    }

    int Run(CMainDlg& dialog, platform::TerminationSignals& signals) override {
        m_pDialog = &dialog;
        gtk_widget_show_all(m_window);
        dialog.OnInitDialog();
        const guint signalSource = g_unix_fd_add(signals.GetDescriptor(), G_IO_IN, &CGtkView::OnSignal, this);
        m_signals = &signals;
        if (!m_bEnded) gtk_main();
        g_source_remove(signalSource);
        m_pDialog = nullptr;
        return 0;
    }

  private:
    // Builds the window: the server controls at fixed places in the top band, and below them the log
    // group, which grows with the window (the log and "Clear" follow its size).
    void Build() {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(m_window), "Sorrelby Configuration");
        gtk_window_set_default_size(GTK_WINDOW(m_window), kGtkWindowWidth, kGtkWindowHeight);
        gtk_window_set_resizable(GTK_WINDOW(m_window), TRUE);
        gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&CGtkView::OnDeleteEvent), this);

        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(m_window), column);
        GtkWidget* fixed = gtk_fixed_new();
        gtk_widget_set_size_request(fixed, kGtkWindowWidth, kGtkLogBandTop);
        gtk_box_pack_start(GTK_BOX(column), fixed, FALSE, FALSE, 0);
        // A layout, unlike a fixed container, does not ask for the size of its children: the log band
        // can grow and shrink again, down to the dialog's own size.
        GtkWidget* band = gtk_layout_new(nullptr, nullptr);
        gtk_widget_set_size_request(band, kGtkWindowWidth, kGtkWindowHeight - kGtkLogBandTop);
        gtk_box_pack_start(GTK_BOX(column), band, TRUE, TRUE, 0);
        g_signal_connect(band, "size-allocate", G_CALLBACK(&CGtkView::OnLogBandAllocated), this);

        Place(fixed, gtk_frame_new("QVX Server Connection"), {8, 4, 504, 122});
        m_localRadio = gtk_radio_button_new_with_label(nullptr, "Local Server");
        m_remoteRadio =
            gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(m_localRadio), "Remote Server");
        Place(fixed, m_localRadio, {20, 24, 130, 24});
        Place(fixed, m_remoteRadio, {20, 54, 130, 24});
        g_signal_connect(m_localRadio, "toggled", G_CALLBACK(&CGtkView::OnRadioToggled), this);
        g_signal_connect(m_remoteRadio, "toggled", G_CALLBACK(&CGtkView::OnRadioToggled), this);

        m_addressEdit = gtk_entry_new();
        Place(fixed, m_addressEdit, {150, 52, 200, 26});
        m_connectButton = Button(fixed, "Connect", kGtkConnectPlace, EMainDialogCommand::Connect);
        m_deviceIdLabel = gtk_label_new("Device ID: ?");
        Place(fixed, m_deviceIdLabel, {20, 92, 120, 20});
        Button(fixed, "Config", kGtkConfigPlace, EMainDialogCommand::Config);
        Button(fixed, "Web Site", kGtkWebSitePlace, EMainDialogCommand::WebSite);
        Button(fixed, "Support", kGtkSupportPlace, EMainDialogCommand::Support);
        Button(fixed, "Upgrade", kGtkUpgradePlace, EMainDialogCommand::Upgrade);

        m_logFrame = gtk_frame_new("Log");
        m_logScroll = gtk_scrolled_window_new(nullptr, nullptr);
        // Long records wrap at the log's width, so nothing is cut; the log scrolls down. Its width is the
        // place's alone (the external policy): a wrapped text view asks for the width it had last, and
        // a log that asked for it would never shrink again with the window.
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_logScroll), GTK_POLICY_EXTERNAL,
                                       GTK_POLICY_ALWAYS);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_logScroll), GTK_SHADOW_IN);
        m_logView = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(m_logView), FALSE);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(m_logView), FALSE);
        gtk_text_view_set_monospace(GTK_TEXT_VIEW(m_logView), TRUE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(m_logView), GTK_WRAP_WORD_CHAR);
        m_logBuffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(m_logView));
        gtk_container_add(GTK_CONTAINER(m_logScroll), m_logView);
        m_clearButton = gtk_button_new_with_label("Clear");
        g_object_set_data(G_OBJECT(m_clearButton), "qvx-command",
                          GUINT_TO_POINTER(static_cast<guint>(EMainDialogCommand::Clear)));
        g_signal_connect(m_clearButton, "clicked", G_CALLBACK(&CGtkView::OnButtonClicked), this);
        m_cancelUpgradeButton = gtk_button_new_with_label("Cancel Upgrade");
        g_object_set_data(G_OBJECT(m_cancelUpgradeButton), "qvx-command",
                          GUINT_TO_POINTER(static_cast<guint>(EMainDialogCommand::CancelUpgrade)));
        g_signal_connect(m_cancelUpgradeButton, "clicked", G_CALLBACK(&CGtkView::OnButtonClicked), this);
        const SGtkLogBandPlaces places =
            GtkLogBandPlaces(kGtkWindowWidth, kGtkWindowHeight - kGtkLogBandTop, CancelUpgradeWidth());
        PlaceInBand(band, m_logFrame, places.frame, true);
        PlaceInBand(band, m_logScroll, places.log, true);
        PlaceInBand(band, m_clearButton, places.clear, true);
        PlaceInBand(band, m_cancelUpgradeButton, places.cancelUpgrade, true);
    }

    // The width "Cancel Upgrade" needs for its label with the theme's font (the layout gives a child no
    // less than that, whatever its place says).
    int CancelUpgradeWidth() const {
        gint minimum = 0;
        gtk_widget_get_preferred_width(m_cancelUpgradeButton, &minimum, nullptr);
        return minimum;
    }

    // Puts `widget` at `place` of the log band (`bNew`) or moves and sizes it there.
    static void PlaceInBand(GtkWidget* band, GtkWidget* widget, SGtkControlPlace place, bool bNew) {
        gtk_widget_set_size_request(widget, place.width, place.height);
        if (bNew) {
            gtk_layout_put(GTK_LAYOUT(band), widget, place.x, place.y);
        } else {
            gtk_layout_move(GTK_LAYOUT(band), widget, place.x, place.y);
        }
    }

    // The log band got its size: the log group follows it once this layout pass is over (new size
    // requests made during an allocation would not be laid out). Only a changed size does anything,
    // so the pass that the new requests start ends there.
    static void OnLogBandAllocated(GtkWidget* band, GdkRectangle* allocation, gpointer data) {
        auto* self = static_cast<CGtkView*>(data);
        if (allocation->width == self->m_iBandWidth && allocation->height == self->m_iBandHeight) return;
        self->m_iBandWidth = allocation->width;
        self->m_iBandHeight = allocation->height;
        self->m_band = band;
        if (self->m_bandUpdate == 0) self->m_bandUpdate = g_idle_add(&CGtkView::OnLogBandIdle, self);
    }

    static gboolean OnLogBandIdle(gpointer data) {
        auto* self = static_cast<CGtkView*>(data);
        self->m_bandUpdate = 0;
        const SGtkLogBandPlaces places =
            GtkLogBandPlaces(self->m_iBandWidth, self->m_iBandHeight, self->CancelUpgradeWidth());
        PlaceInBand(self->m_band, self->m_logFrame, places.frame, false);
        PlaceInBand(self->m_band, self->m_logScroll, places.log, false);
        PlaceInBand(self->m_band, self->m_clearButton, places.clear, false);
        PlaceInBand(self->m_band, self->m_cancelUpgradeButton, places.cancelUpgrade, false);
        return G_SOURCE_REMOVE;
    }

    static void Place(GtkWidget* fixed, GtkWidget* widget, SGtkControlPlace place) {
        gtk_widget_set_size_request(widget, place.width, place.height);
        gtk_fixed_put(GTK_FIXED(fixed), widget, place.x, place.y);
    }

    GtkWidget* Button(GtkWidget* fixed, const char* text, SGtkControlPlace place,
                      EMainDialogCommand command) {
        GtkWidget* button = gtk_button_new_with_label(text);
        Place(fixed, button, place);
        g_object_set_data(G_OBJECT(button), "qvx-command", GUINT_TO_POINTER(static_cast<guint>(command)));
        g_signal_connect(button, "clicked", G_CALLBACK(&CGtkView::OnButtonClicked), this);
        return button;
    }

    void Dispatch(EMainDialogCommand command) {
        if (!m_pDialog || m_bEnded) return;
        if (m_pDialog->HandleCommand(command)) {
            m_bEnded = true;
            gtk_main_quit();
        }
    }

    void ScheduleFlushLocked() {
        if (m_flushSource == 0) m_flushSource = g_idle_add(&CGtkView::OnFlush, this);
    }

    static void OnButtonClicked(GtkWidget* button, gpointer self) {
        const guint command = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(button), "qvx-command"));
        static_cast<CGtkView*>(self)->Dispatch(static_cast<EMainDialogCommand>(command));
    }

    static void OnRadioToggled(GtkToggleButton* radio, gpointer data) {
        auto* self = static_cast<CGtkView*>(data);
        if (self->m_bUpdating || !gtk_toggle_button_get_active(radio)) return;
        self->Dispatch(GTK_WIDGET(radio) == self->m_remoteRadio ? EMainDialogCommand::RemoteServer
                                                                : EMainDialogCommand::LocalServer);
    }

    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<CGtkView*>(self)->Dispatch(EMainDialogCommand::Close);
        return TRUE;  // the view destroys the window itself
    }

    static gboolean OnSignal(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<CGtkView*>(data);
        if (self->m_signals && self->m_signals->TakePending() != 0) self->Dispatch(EMainDialogCommand::Close);
        return G_SOURCE_CONTINUE;
    }

    // Shows the queued log text and runs the queued commands on the user-interface thread.
    static gboolean OnFlush(gpointer data) {
        auto* self = static_cast<CGtkView*>(data);
        std::string text;
        std::deque<EMainDialogCommand> commands;
        {
            std::lock_guard<std::mutex> lock(self->m_queueMutex);
            text.swap(self->m_pendingLog);
            commands.swap(self->m_pendingCommands);
            self->m_flushSource = 0;
        }
        if (!text.empty()) {
            // The window shows "\r\n" records as plain lines.
            std::string lines;
            lines.reserve(text.size());
            for (char c : text) {
                if (c != '\r') lines += c;
            }
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(self->m_logBuffer, &end);
            gtk_text_buffer_insert(self->m_logBuffer, &end, lines.data(), static_cast<gint>(lines.size()));
            self->TrimLog();
            gtk_text_buffer_get_end_iter(self->m_logBuffer, &end);
            GtkTextMark* mark = gtk_text_buffer_get_insert(self->m_logBuffer);
            gtk_text_buffer_place_cursor(self->m_logBuffer, &end);
            gtk_text_view_scroll_mark_onscreen(GTK_TEXT_VIEW(self->m_logView), mark);
        }
        for (EMainDialogCommand command : commands) self->Dispatch(command);
        return G_SOURCE_REMOVE;
    }

    // Keeps the log below kMaxLogChars characters by dropping the oldest ones, so a long run does not
    // grow the window's memory without bound.
    void TrimLog() {
        const gint count = gtk_text_buffer_get_char_count(m_logBuffer);
        if (count <= kMaxLogChars) return;
        GtkTextIter start;
        GtkTextIter cut;
        gtk_text_buffer_get_start_iter(m_logBuffer, &start);
        gtk_text_buffer_get_iter_at_offset(m_logBuffer, &cut, count - kMaxLogChars * 3 / 4);
        gtk_text_buffer_delete(m_logBuffer, &start, &cut);
    }

    static constexpr gint kMaxLogChars = 1'000'000;

    GtkWidget* m_window = nullptr;
    GtkWidget* m_localRadio = nullptr;
    GtkWidget* m_remoteRadio = nullptr;
    GtkWidget* m_addressEdit = nullptr;
    GtkWidget* m_connectButton = nullptr;
    GtkWidget* m_deviceIdLabel = nullptr;
    GtkWidget* m_logView = nullptr;
    GtkTextBuffer* m_logBuffer = nullptr;
    GtkWidget* m_logFrame = nullptr;
    GtkWidget* m_logScroll = nullptr;
    GtkWidget* m_clearButton = nullptr;
    GtkWidget* m_cancelUpgradeButton = nullptr;
    int m_iBandWidth = 0;   // the log band's last allocation
    int m_iBandHeight = 0;
    GtkWidget* m_band = nullptr;
    guint m_bandUpdate = 0;  // the idle source that places the log group, 0 when none is pending
    CMainDlg* m_pDialog = nullptr;
    platform::TerminationSignals* m_signals = nullptr;
    bool m_bUpdating = false;  // set while the dialog itself checks a radio button
    bool m_bEnded = false;

    std::mutex m_queueMutex;  // guards the pending text, the pending commands and the flush source
    std::string m_pendingLog;
    std::deque<EMainDialogCommand> m_pendingCommands;
    guint m_flushSource = 0;
};

}  // namespace

std::unique_ptr<IMainDialogWindow> CreateGtkView(int* argc, char*** argv) {
    if (!gtk_init_check(argc, argv)) return nullptr;
    return std::make_unique<CGtkView>();
}
