// The sensor pages' dispatch and frame, the devices list and the one-click action pages.
#include <cstring>
#include <string>
#include <vector>

#include "connection/WebServerExtResponse.h"
#include "foundation/HumanReadable.h"
#include "foundation/RequestPath.h"
#include "foundation/Stopwatch.h"
#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"

namespace {

// Ties one exact path, leading slash included, to the member function that answers it.
struct SPageRow {
    const char* Path;
    CWSControlWebExtension::PageHandler Handler;
};

using W = CWSControlWebExtension;

// Searched from the top by HandlePageGet. The paths are distinct, so the order of rows does not
// affect the result. "/uart_out" is also in kPostRows, where the request method decides which
// handler runs.
const SPageRow kGetRows[] = {
    {"/", &W::PageRoot},
    {"/main_devices", &W::PageMainDevices},
    {"/reset", &W::PageReset},
    {"/edit_general_device", &W::PageEditGeneralDevice},
    {"/edit_ports", &W::PageEditPorts},
    {"/edit_accelerometer", &W::PageEditAccelerometer},
    {"/uart_exchange", &W::PageUartExchange},
    {"/reset_device", &W::PageResetDevice},
    {"/uart_input", &W::PageUartInput},
    {"/set_device_defaults", &W::PageSetDeviceDefaults},
    {"/uart_out", &W::PageUartOutForm},
    {"/uart_in", &W::PageUartIn},
    {"/disconnect_wire", &W::PageDisconnectWire},
    {"/edit_uart_params", &W::PageEditUartParams},
    {"/edit_signal_params", &W::PageEditSignalParams},
    {"/measure_signal", &W::PageMeasureSignal},
    {"/measure_signal_chg_tgt", &W::PageMeasureSignalChangeTarget},
};

const SPageRow kPostRows[] = {
    {"/set_general_device", &W::PostSetGeneralDevice}, {"/set_acc_params", &W::PostSetAccParams},
    {"/set_port_params", &W::PostSetPortParams},       {"/uart_out", &W::PostUartOut},
    {"/set_uart_params", &W::PostSetUartParams},       {"/set_signal_params", &W::PostSetSignalParams},
};

// Used when the query has no usable "refresh" value.
constexpr int32_t kDefaultRefreshSeconds = 50;
constexpr int32_t kWireNotReadyRefreshSeconds = 20;
constexpr int32_t kActionRedirectSeconds = 2;
constexpr int32_t kDisconnectRedirectSeconds = 1;

// One row of the devices list, for the sensor at `address`.
void AppendDeviceRow(std::string& html, uint16_t address, const CWSDevice& device) {
    // Writes the cells in the order of the column headings in PageMainDevices. A cell is opened
    // and closed even when the sensor lacks the value; leaving one out would shift the rest of the
    // row under the wrong headings.
    const CWSDeviceParameters& parameters = device.GetParameters();
    // Decimal digits, the form ReadFormAddress reads back when one of the links below is followed.
    const std::string a = std::to_string(address);
    html += "<tr>";
    // The same address in both notations: 300 gives "300" and "012C".
    html += FormatString("<td>%d</td><td>%04X</td>", address, address);
    html += "<td>";
    if (const CWSParameterBlock id = parameters.Get(wspHardwareIdentifier)) {
        html += FormatWSHardwareIdentifier(id->data(), id->size());
    }
    html += "</td><td>";
    if (const CWSParameterBlock version = parameters.Get(wspSoftwareVersion)) {
        html += FormatWSSoftwareVersion(version->data(), version->size());
    }
    html += "</td><td>";
    html += GetWSDeviceNameHtml(device);
    html += "</td><td>";
    uint8_t role = 0;
    // A role number without a known name leaves the cell empty, as a missing role does.
    if (parameters.GetByte(wspRole, role) && GetWSRoleName(role) != nullptr) html += GetWSRoleName(role);
    html += "</td><td>";
    html += "<a href='edit_general_device?address=" + a +
            "'>General</a></td><td><a href='edit_ports?address=" + a + "'>Ports</a></td><td>";
    // Missing flags count as 0, so neither the accelerometer link nor the UART link is shown.
    const uint16_t flags = parameters.GetUInt16(wspFlags, 0);
    if (flags & wsfHasAccelerometer)
        html += "<a href='edit_accelerometer?address=" + a + "'>Accelerometer</a>";
    html += "</td><td>";
    if (flags & wsfHasUart) html += "<a href='uart_exchange?address=" + a + "'>UART</a>";
    uint8_t rssi = 0;
    // The stored byte is read as a signed number: 0xC4 becomes -60. Without a reading the word
    // "Signal" stands in, so the link to the signal parameters still has a text to click.
    const std::string signal =
        parameters.GetByte(wspSignalStrength, rssi) ? FormatWSSignal(static_cast<int8_t>(rssi)) : "Signal";
    html += "</td><td><a href='edit_signal_params?address=" + a + "'>" + signal + "</a></td><td>";
    const CWSParameterBlock parent = parameters.Get(wspParentAddress);
    // Only a value of exactly two bytes is taken as an address. The cell stays empty for any other
    // size and for kWSNoParent.
    if (parent && parent->size() == 2) {
        const uint16_t parentAddress = parameters.GetUInt16(wspParentAddress, kWSNoParent);
        if (parentAddress != kWSNoParent) html += std::to_string(parentAddress);
    }
    html += "</td><td>";
    AppendWSButton(html, "Reset", "reset_device?address=" + a);
    html += "</td></tr>";
}

// A reply to HEAD: the header goes out, the body (the sends after the first) is left out. The
// response helpers send the whole header in their first send.
class CHeadOnlySink final : public IHttpResponseSink {
  public:
    // The target is borrowed, not owned, and must outlive this sink.
    explicit CHeadOnlySink(IHttpResponseSink* pTarget) : m_pTarget(pTarget) {}
    int Send(const uint8_t* data, int length) override {
        // Reporting the full length makes the dropped body look sent, so the code that sends it
        // does not see a failure.
        if (m_bHeaderSent) return length;
        m_bHeaderSent = true;
        return m_pTarget->Send(data, length);
    }

  private:
    IHttpResponseSink* m_pTarget;
    bool m_bHeaderSent = false;
};

}  // namespace

bool CWSControlWebExtension::HandleGet(IWebServerExtContext* pContext, const char* szTarget, bool bSendBody) {
    TRACE_FRAME("WSCWE::HGet");
    // Checked before the sink is built around the context.
    if (pContext == nullptr) return false;
    CWebServerExtResponseSink sink(pContext);
    if (bSendBody) return HandlePageGet(szTarget, &sink);
    // Both sinks live on this stack frame and are used only until HandlePageGet returns. The page
    // is built just as for GET, so the header is the one a GET would receive.
    CHeadOnlySink head(&sink);
    return HandlePageGet(szTarget, &head);
}

bool CWSControlWebExtension::HandlePost(IWebServerExtContext* pContext, const char* szTarget,
                                        const uint8_t* pBody, int32_t iLength) {
    TRACE_FRAME("WSCWE::HPost");
    if (pContext == nullptr) return false;
    CWebServerExtResponseSink sink(pContext);
    return HandlePagePost(szTarget, pBody, iLength, &sink);
}

bool CWSControlWebExtension::IsWireReady() const {
    CStickyPtr<IWireConnection> wire = GetWireConnection();
    // Having no connection object counts as not ready, the same as one in a state other than
    // csConnected.
    return wire && wire->GetConnectionState() == csConnected;
}

bool CWSControlWebExtension::HandlePageGet(const char* szTarget, IHttpResponseSink* pReply) {
    TRACE_FRAME("WSCWE::HG");
    if (szTarget == nullptr || pReply == nullptr) return false;
    std::string path;
    CURLParametersMap parameters;
    SplitUrlQuery(szTarget, path, parameters);
    // This comes before the path lookup, so while the wire is down an unknown path gets the
    // not-ready page too, and no handler runs.
    if (!IsWireReady()) return PageWireNotReady(pReply);
    for (const SPageRow& row : kGetRows) {
        // The handler's own result is returned, so false can mean a failed reply as well as,
        // below, a path that no row matches.
        if (path == row.Path) return (this->*row.Handler)(pReply, parameters);
    }
    return false;
}

bool CWSControlWebExtension::HandlePagePost(const char* szTarget, const uint8_t* pBody, int32_t iLength,
                                            IHttpResponseSink* pReply) {
    TRACE_FRAME("WSCWE::HP");
    if (szTarget == nullptr || pReply == nullptr) return false;
    std::string path;
    CURLParametersMap query;  // the pages read the body; the query is split off the path only
    SplitUrlQuery(szTarget, path, query);
    for (const SPageRow& row : kPostRows) {
        // The body is examined only once the path has matched, so an unknown path ends in false
        // and not in a 413 reply.
        if (path != row.Path) continue;
        // A negative length must be stopped here, because the cast to size_t below would turn it
        // into a huge one. A body of exactly kMaxFormBodySize bytes is accepted, and an empty body
        // may come with a null pointer.
        if (iLength < 0 || iLength > kMaxFormBodySize || (iLength > 0 && pBody == nullptr)) {
            return SendHttpResponse(413, "Payload Too Large", "text/plain", false, nullptr, 0, pReply);
        }
        CURLParametersMap parameters;
        parameters.FromBuffer(reinterpret_cast<const char*>(pBody), static_cast<size_t>(iLength));
        return (this->*row.Handler)(pReply, parameters);
    }
    return false;
}

bool CWSControlWebExtension::PageError(const char* szMessage, IHttpResponseSink* pReply) {
    TRACE_FRAME("WSCWE::PE");
    // The message is encoded, so it may hold any characters; a null message gives an error page
    // with no text after "Error: ". The reply is an ordinary 200 page, not an HTTP error status.
    const std::string html =
        std::string(kWSPageHead) +
        "<title>Error</title></head><body><p style='text-align:center;color:red;'><h1>Error: " +
        HtmlText(szMessage != nullptr ? szMessage : "") + "</h1></p></body></html>";
    return SendWSPage(html, pReply);
}

bool CWSControlWebExtension::PageWireNotReady(IHttpResponseSink* pReply) {
    TRACE_FRAME("WSCWE::PWNR");
    // The refresh names no url, so the browser reloads the address it asked for. Once the wire is
    // connected, the next reload brings up the page the user wanted.
    const std::string html =
        std::string(kWSPageHead) + "<title>Error</title><meta http-equiv='refresh' content='" +
        std::to_string(kWireNotReadyRefreshSeconds) +
        "'/></head><body><p style='text-align:center;color:red;'><h1>Error: Wired interface not "
        "ready!</h1></p></body></html>";
    return SendWSPage(html, pReply);
}

bool CWSControlWebExtension::PageRedirect(const char* szUrl, IHttpResponseSink* pReply, int32_t seconds) {
    TRACE_FRAME("WSCWE::PR");
    // The redirect is done by the page itself through a meta refresh, not by an HTTP status, so
    // the "Redirecting" text shows for `seconds`; 0 moves on at once. The url is encoded because a
    // quote in it would end the content attribute.
    const std::string html = std::string(kWSPageHead) +
                             "<title>Redirect</title><meta http-equiv='refresh' content='" +
                             std::to_string(seconds) + ";url=" + HtmlText(szUrl != nullptr ? szUrl : "") +
                             "'/></head><body><p>Redirecting</p></body></html>";
    return SendWSPage(html, pReply);
}

bool CWSControlWebExtension::PageRoot(IHttpResponseSink* pReply, const CURLParametersMap&) {
    TRACE_FRAME("WSCWE::PRoot");
    // The target is relative, so the browser resolves it against the address of the current page.
    return PageRedirect("main_devices", pReply, 0);
}

bool CWSControlWebExtension::PageMainDevices(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PMD");
    // A refresh period outside one second to a day would make the page useless; the default holds.
    int64_t refresh = GetFormInt(parameters, "refresh", kDefaultRefreshSeconds);
    // Both ends are allowed: 86400 is kept, while 0 and 90000 become 50.
    if (refresh < 1 || refresh > 86'400) refresh = kDefaultRefreshSeconds;

    CStickyPtr<IMessagingClock> clock;
    {
        // The lock covers just the copying of the pointer; the clock is then called through the
        // local copy, with the mutex released.
        CMutualExclusionLock lock(m_stateMutex);
        clock = m_pClock;
    }
    // Both sources give microseconds, which the division below turns into seconds. The tick
    // counter steps in when no messaging clock is set.
    const int64_t nowUs = clock ? clock->GetCurrentTime() : ClockTicksToMicroseconds(GetClockTicks());
    char upTime[64] = "";
    // When formatting fails, the buffer is reset to an empty string, because it is appended to the
    // page as a C string in either case.
    if (FormatShortTimeSpan(nowUs / 1'000'000, upTime, sizeof(upTime)) < 0) upTime[0] = 0;

    std::string html =
        std::string(kWSPageHead) + "<title>Koltmark</title><meta http-equiv='refresh' content='" +
        std::to_string(refresh) +
        "'/></head><body><H1>Koltmark</H1><BR/><table><tr><th>Version</th><td>6.6.0.0</td></tr><tr><th>Up "
        "time</th><td>" +
        upTime + "</td></tr></table>";
    html +=
        "<table><tr><td><input type='button' value='Refresh' onclick='window.location.reload();'/></td><td>";
    AppendWSButton(html, "Reset", "reset");
    html += "</td><td>";
    AppendWSButton(html, "Disconnect Wire", "disconnect_wire");
    html += "</td></tr></table><br/>";

    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    // A missing map is treated like an empty one and leads to "No devices found."
    const int32_t count = map ? map->GetNumberOfDevices() : 0;
    std::vector<uint16_t> addresses(static_cast<size_t>(count > 0 ? count : 0));
    // `map` is used only when count is positive, which implies that it is not null. The map can
    // change between the two calls, so the code below goes by `listed` and not by `count`.
    const int32_t listed = count > 0 ? map->ListDevices(addresses.data(), count) : 0;
    if (listed < 1) {
        html += "<p>No devices found.</p>";
    } else {
        // These thirteen headings must match the cells written by AppendDeviceRow in number and
        // order.
        html +=
            "<table border=1><tr><th>Address (dec)</th><th>Address (hex)</th><th>HW "
            "Identifier</th><th>Version</th><th>Name</th><th>Role</th><th>General</th><th>Ports</th><th>"
            "Accelerometer</th><th>UART</th><th>Signal</th><th>Parent</th><th>Reset</th></tr>";
        for (int32_t i = 0; i < listed; ++i) {
            // A sensor removed since the listing is skipped.
            if (CStickyPtr<CWSDevice> device = map->FindDevice(addresses[i])) {
                AppendDeviceRow(html, addresses[i], *device);
            }
        }
        html += "</table>";
    }
    html += "</body></html>";
    return SendWSPage(html, pReply);
}

bool CWSControlWebExtension::PageReset(IHttpResponseSink* pReply, const CURLParametersMap&) {
    TRACE_FRAME("WSCWE::PReset");
    // Runs before the reply is sent; the browser then waits two seconds before it loads the list
    // again.
    RestartDevicesMap();
    return PageRedirect("main_devices", pReply, kActionRedirectSeconds);
}

bool CWSControlWebExtension::PageResetDevice(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PRD");
    uint16_t address = 0;
    // The address is checked before anything goes to the wire, so a bad one gives an error page
    // and no command.
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    // The redirect that follows tells the user that the request was handled, not that the sensor
    // has finished its reset.
    SendToWire(wcReset, 0, address, 0, nullptr);
    return PageRedirect("main_devices", pReply, kActionRedirectSeconds);
}

bool CWSControlWebExtension::PageSetDeviceDefaults(IHttpResponseSink* pReply,
                                                   const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSDD");
    uint16_t address = 0;
    // Same order as in PageResetDevice: without a valid address no command is sent.
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    SendToWire(wcRestoreDefaults, 0, address, 0, nullptr);
    return PageRedirect("main_devices", pReply, kActionRedirectSeconds);
}

bool CWSControlWebExtension::PageDisconnectWire(IHttpResponseSink* pReply, const CURLParametersMap&) {
    TRACE_FRAME("WSCWE::PDW");
    // No address is read from the query; 0 is passed in its place.
    SendToWire(wcDisconnect, 0, 0, 0, nullptr);
    // If the wire is down when the browser follows this, HandlePageGet answers with the not-ready
    // page, which reloads every 20 seconds until the list can be shown.
    return PageRedirect("main_devices", pReply, kDisconnectRedirectSeconds);
}
