// The UART console pages and the UART settings page.
#include <algorithm>
#include <string>

#include "foundation/TraceFrame.h"
#include "sensors/WSControlWebExtension.h"
#include "sensors/WSPageForms.h"
#include "sensors/WSPageHtml.h"
#include "sensors/WSParameterCatalog.h"

namespace {

constexpr int32_t kUartOutChunk = 100;  // bytes per wire message of the console's output form
// This must match the five rates behind GetWSBaudRate and the bounds 0 to 4 of parameter 12: a
// sixth option would be listed as 0 and refused by PostSetUartParams.
constexpr uint32_t kBaudRateCount = 5;

// The script of the input pane: polls "uart_input" once a second after each completed request and
// appends what it answers to the text area.
constexpr char kUartInScript[] =
    "<script type='text/javascript'>"
    "function createRequest(){"
    "try{return new XMLHttpRequest();}catch(e){}"
    "try{return new ActiveXObject('Msxml2.XMLHTTP.6.0');}catch(e){}"
    "try{return new ActiveXObject('Msxml2.XMLHTTP.3.0');}catch(e){}"
    "try{return new ActiveXObject('Msxml2.XMLHTTP');}catch(e){}"
    "return null;}"
    "function poll(){"
    "var request=createRequest();"
    "if(!request)return;"
    "request.onreadystatechange=function(){"
    "if(request.readyState!=4)return;"
    "if(request.status==200)document.getElementById('intext').value+=request.responseText;"
    "setTimeout(poll,1000);};"
    "request.open('GET',document.getElementById('source').value,true);"
    "request.setRequestHeader('Content-Type','application/x-www-form-urlencoded');"
    "request.send(null);}"
    "</script>";

}  // namespace

// Builds the outer page from two frames, uart_out for typing and uart_in for received text. The
// frames are separate documents, so submitting text in the first does not reload the second and
// lose what it has collected. The address and the device are checked before any HTML is built,
// because an error is a page of its own.
bool CWSControlWebExtension::PageUartExchange(IHttpResponseSink* pReply,
                                              const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PUE");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    // Links are built from the parsed number and not from the request's text, so they carry
    // decimal digits alone.
    const std::string a = std::to_string(address);

    std::string html = std::string(kWSPageHead) +
                       "<title>Wireless Sensor UART Messaging</title></head><body><h1>Wireless Sensor UART "
                       "Messaging</h1><br/>Device: ";
    AppendWSDeviceFrame(html, *device);
    AppendWSButton(html, "Parameters", "edit_uart_params?address=" + a);
    html += "<br/>";
    // Frames with end tags: a browser reads everything after an unclosed frame as its content.
    html += "<iframe width=400 height=400 seamless='seamless' src='uart_out?address=" + a + "'></iframe>";
    html += "<iframe width=400 height=400 seamless='seamless' src='uart_in?address=" + a + "'></iframe>";
    html += "</body></html>";
    return SendWSPage(html, pReply);
}

// Checks only that the address parses; whether the device is listed is left to PostUartOut, which
// receives this form and finds the target in the hidden address field.
bool CWSControlWebExtension::PageUartOutForm(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PUOF");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    std::string html =
        std::string(kWSPageHead) + "</head><body>Output:<form name='output' action='uart_out' method='post'>";
    AppendWSHidden(html, "address", std::to_string(address));
    html +=
        "<textarea name='outtext' cols='40' rows='20'></textarea><br/><input type='submit' value='Send'/>";
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

bool CWSControlWebExtension::PostUartOut(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PUO");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    if (!map || !map->FindDevice(address)) return PageError("Device address not listed", pReply);
    std::string text;
    if (!parameters.GetString("outtext", text)) return PageError("No text field", pReply);
    // The typed text goes out at once, in consecutive messages; the form's size bounds it.
    for (size_t offset = 0; offset < text.size(); offset += kUartOutChunk) {
        // The last message carries the remainder: 250 bytes go out as 100, 100 and 50. The count
        // is at most 100, so the cast to uint16_t loses nothing. The cut is made by bytes, so a
        // multi-byte UTF-8 character can be split between two messages. An empty text skips the
        // loop and sends nothing.
        const size_t count = std::min(text.size() - offset, static_cast<size_t>(kUartOutChunk));
        SendToWire(wcSet, kWireIndexUart, address, static_cast<uint16_t>(count),
                   reinterpret_cast<const uint8_t*>(text.data() + offset));
    }
    // Leads the browser back to the address that the output frame loads, so an empty form replaces
    // the posted one.
    return PageRedirect(("uart_out?address=" + std::to_string(address)).c_str(), pReply, 0);
}

// Does not look the device up: for an unlisted address the page still opens, and PageUartInput
// answers its polls with empty text.
bool CWSControlWebExtension::PageUartIn(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PUI");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    // Polling starts from onload because poll() reads the elements 'source' and 'intext', which do
    // not exist yet while the script in the head is being read.
    std::string html = std::string(kWSPageHead) + kUartInScript + "</head><body onload='poll();'>";
    // The polled address travels in a hidden input, so the script holds no page data.
    html += "<input type='hidden' id='source' value='uart_input?address=" + std::to_string(address) + "'/>";
    html +=
        "Input:<br/><textarea id='intext' name='intext' cols='40' rows='20'></textarea><br/>"
        "<input type='button' value='Clear' onclick=\"document.getElementById('intext').value='';\"/>"
        "</body></html>";
    return SendWSPage(html, pReply);
}

// Answers one poll of the input pane. Failures give an empty OK answer instead of PageError,
// because the script appends the body of an answer with status 200 to the text area, and an error
// page would land among the received data.
bool CWSControlWebExtension::PageUartInput(IHttpResponseSink* pReply, const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PUInput");
    uint16_t address = 0;
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    // The && is evaluated before the conditional, so FindDevice runs only with a map and a parsed
    // address.
    CStickyPtr<CWSDevice> device =
        map && ReadFormAddress(parameters, &address) ? map->FindDevice(address) : nullptr;
    const auto send = [pReply](const uint8_t* data, int32_t length) {
        return SendHttpOKResponse("text/plain", false, data, length, pReply);
    };
    if (!device) return send(nullptr, 0);
    return device->ServeUartInput(send);
}

bool CWSControlWebExtension::PageEditUartParams(IHttpResponseSink* pReply,
                                                const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PEUP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();
    // Both fallbacks must equal those in PostSetUartParams, which compares with them to detect a
    // change. Without a stored index the list shows index 2, 38400 baud.
    const uint32_t baudIndex = p.GetUInt16(wspUartBaudRate, kWSDefaultBaudRateIndex);
    const uint16_t tcpPort = p.GetUInt16(wspUartTcpPort, 0);
    const std::string a = std::to_string(address);

    std::string html =
        std::string(kWSPageHead) +
        "<title>KOLT: UART Parameteres</title></head><body><H1>KOLT: UART Parameteres</H1><BR/>Device: ";
    AppendWSDeviceFrame(html, *device);
    AppendWSButton(html, "Communicate", "uart_exchange?address=" + a);
    html += "<form name='input' action='set_uart_params' method='post'>";
    AppendWSHidden(html, "address", a);
    AppendWSHidden(html, "baud_rate_index", std::to_string(baudIndex));
    html += "<table border=1><tr><th>Baud Rate</th><td>";
    AppendWSSelectStart(html, "baud_rate_index");
    for (uint32_t i = 0; i < kBaudRateCount; ++i) {
        AppendWSOption(html, static_cast<int32_t>(i), i == baudIndex, std::to_string(GetWSBaudRate(i)));
    }
    html += "</select></td><td>Select baud rate for the UART port.</td></tr><tr><th>TCP Port</th><td>";
    AppendWSTextInput(html, "tcp_port", std::to_string(tcpPort));
    html +=
        "</td><td>Select TCP port for direct TCP to UART communications [0=disable].</td></tr></table><br/>";
    AppendWSSubmit(html);
    html += "</form></body></html>";
    return SendWSPage(html, pReply);
}

// Sends changed settings only. A field enters the bundle when it parses, passes the catalog's
// bounds and differs from the device's value; a field that fails one of these tests is dropped
// without a message and does not hold back the other.
bool CWSControlWebExtension::PostSetUartParams(IHttpResponseSink* pReply,
                                               const CURLParametersMap& parameters) {
    TRACE_FRAME("WSCWE::PSUP");
    uint16_t address = 0;
    if (!ReadFormAddress(parameters, &address)) return PageError("Invalid device address", pReply);
    CStickyPtr<CWSDevicesMap> map = GetDevicesMap();
    CStickyPtr<CWSDevice> device = map ? map->FindDevice(address) : nullptr;
    if (!device) return PageError("Device address not listed", pReply);
    const CWSDeviceParameters& p = device->GetParameters();

    CWSBundle bundle;
    int64_t value = 0;
    // The range is tested before the cast to uint16_t, so 65538 is refused and not sent as 2. The
    // lookup is dereferenced without a test and relies on ids 12 and 37 having rows in the
    // catalog.
    if (ReadFormInt(parameters, "baud_rate_index", &value) &&
        IsWSParameterValueSendable(*FindWSParameterInfo(wspUartBaudRate), value) &&
        value != p.GetUInt16(wspUartBaudRate, kWSDefaultBaudRateIndex)) {
        bundle.AddUInt16(wspUartBaudRate, static_cast<uint16_t>(value));
    }
    // A port of 0 passes the bounds, since it is the value that disables the TCP access; 70000
    // does not fit two bytes and is refused.
    if (ReadFormInt(parameters, "tcp_port", &value) &&
        IsWSParameterValueSendable(*FindWSParameterInfo(wspUartTcpPort), value) &&
        value != p.GetUInt16(wspUartTcpPort, 0)) {
        bundle.AddUInt16(wspUartTcpPort, static_cast<uint16_t>(value));
    }
    // Both settings travel in one message. With nothing changed no message is sent, and the
    // redirect follows either way.
    if (!bundle.IsEmpty()) SendToWire(wcSet, kWireIndexBundle, address, bundle.Size(), bundle.Bytes().data());
    return PageRedirect(("uart_exchange?address=" + std::to_string(address)).c_str(), pReply, 0);
}
