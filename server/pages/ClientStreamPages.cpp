// The client stream pages: the list of a device's media output streams (streams the device pushes to
// outside servers), the form that edits one, and the requests that set, delete one or delete all of
// them (commands 80, 81, 82, at level 8). Names and addresses are escaped wherever a page shows them; a
// stored stream password is never written into a page: the form's password field starts empty, and an
// empty posted password keeps the stored one. Polling threads.
#include <string>

#include "connection/MessagingConnectionContext.h"
#include "foundation/TraceFrame.h"
#include "foundation/URLParametersMap.h"
#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "records/CaptureDeviceRules.h"
#include "records/CaptureDeviceStatus.h"
#include "server/MessagingProtocolManagement.h"
#include "server/collections/AccessLists.h"
#include "server/messages/LoginForms.h"

namespace {

// Builds the HTML for listing and editing a device's media output streams and turns the browser's
// answers into device commands. The list page and the edit form only read the device's last rules
// and status. The form posts its fields to the set request, while the delete requests are plain
// links; these three handlers first pass ChangeRequestAllowed, then fill an SCaptureDeviceCommand,
// hand it to SendCommandToDevice and answer with RequestSentPage, which leads back to the list.
// Nothing is kept between requests: a stream's index in MediaOutputStreams travels through links
// and hidden fields and ties the steps together.
const char* const kTransportNames[] = {"Any", "TCP", "UDP"};

// The length is counted up to the terminating zero, so szText must be a non-null C string. The
// last argument is false for a HEAD request, which gets no body.
bool SendPlainText(CMessagingConnectionContext* pContext, const char* szText) {
    return pContext->SendHTTPContent("text/plain", false, szText,
                                     static_cast<int64_t>(std::char_traits<char>::length(szText)),
                                     pContext->IsCurrentRequestNotHead());
}

bool SendHtml(CMessagingConnectionContext* pContext, const std::string& strPage) {
    return pContext->SendHTTPContent("text/html", false, strPage.data(), static_cast<int64_t>(strPage.size()),
                                     pContext->IsCurrentRequestNotHead());
}

// Converts first and escapes second, so the result matches the UTF-8 charset that the pages
// declare. Text must pass through here once only, since a second pass would escape the ampersands
// written by the first.
std::string Escaped(const std::u16string& wstrText) {
    return login_pages::EscapeHTML(WideToUTF8(wstrText));
}

// The page after a set, delete or delete-all request: back to the list after 3 s.
std::string RequestSentPage(const char* szTitle, int32_t iDeviceId) {
    // szTitle goes into the page as it is, so callers pass fixed text. The refresh address is
    // relative and therefore resolves beside the path of the request just answered.
    return std::string(
               "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>") +
           szTitle + "</title><meta http-equiv='refresh' content='3;url=client_streams?device_id=" +
           std::to_string(iDeviceId) + "'/></head><body><p><h1>Request sent...</h1></p></body></html>";
}

// A select whose change writes its selected index minus `offset` into the hidden field `szTarget`.
std::string ChannelSelect(const char* szId, const char* szTarget, const char* szLabel, int32_t iCount,
                          int32_t iSelected) {
    // The first entry, "None", stands for channel -1, which is why the script subtracts 1 from the
    // selected position. The select has no name attribute, so the browser does not submit it; only
    // the hidden field szTarget reaches the server, and it keeps its initial value until the user
    // changes the selection.
    std::string html = std::string("<select id='") + szId + "' onchange='document.getElementById(\"" +
                       szTarget + "\").value = this.selectedIndex - 1;'><option" +
                       (iSelected < 0 ? " selected" : "") + ">None</option>";
    // Labels count from 1 and channel indexes from 0. With iCount 2 and iSelected 1 the entries
    // are None, 1 and 2, the last one is marked (n - 1 == 1), and choosing it writes 2 - 1 = 1. An
    // iSelected at or above iCount marks no entry.
    for (int32_t n = 1; n <= iCount; ++n) {
        html += std::string("<option") + (iSelected == n - 1 ? " selected" : "") + ">" + szLabel + " " +
                std::to_string(n) + "</option>";
    }
    return html + "</select>";
}

// The checks every change request makes before its command: a device id, level 8 on that device, and
// the device's last rules (it is online). False when one failed: its plain-text refusal was sent and
// `*pbSent` holds that send's result.
bool ChangeRequestAllowed(CMessagingProtocolManagement* pManager, CMessagingConnectionContext* pContext,
                          int32_t iDeviceId, CCaptureDeviceRules* pRules, bool* pbSent) {
    // The first failing check decides the text and the later ones are not run. Access is tested
    // before the rules are fetched, so a user without the level gets "Not allowed" whether or not
    // the device is online.
    const char* szRefusal = nullptr;
    if (iDeviceId <= 0) {
        szRefusal = "Invalid device identifier";
    } else if (!pManager->IsDeviceAccessAllowed(iDeviceId, pContext, kAccessAdministrative)) {
        szRefusal = "Not allowed";
    } else if (!pManager->GetLastDeviceRules(iDeviceId, pRules)) {
        szRefusal = "Device offline";
    }
    // On success *pbSent is left untouched and *pRules holds the device's last rules, which the
    // callers can go on using. On refusal the reply is already out, so a caller must return
    // *pbSent and send nothing more.
    if (szRefusal == nullptr) return true;
    *pbSent = SendPlainText(pContext, szRefusal);
    return false;
}

}  // namespace

bool CMessagingProtocolManagement::SendClientStreamsPage(CMessagingConnectionContext* pContext,
                                                         const std::string& strQuery) {
    TRACE_FRAME("MPM::SCSP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    // A missing device_id becomes -1 and is refused together with zero and negative ids.
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    if (iDeviceId < 1) return SendPlainText(pContext, "Invalid device identifier");
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    // Both records are needed: the rules hold the streams and the status holds the device name for
    // the title. If either is missing, the same text is sent.
    if (!GetLastDeviceRules(iDeviceId, &rules) || !GetLastDeviceStatus(iDeviceId, &status))
        return SendPlainText(pContext, "device not found");

    const std::string strId = std::to_string(iDeviceId);
    const std::string strTitle = Escaped(status.Name) + ": Client Streams";
    // The menu link follows the login state, because the user menu asks a browser for admission
    // while the plain devices page does not.
    const std::string strMenu = pContext->IsMonitorLoggedIn() ? "user_menu" : "videostreams.html";
    std::string page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + strTitle +
        "</title></head><body><H1>" + strTitle + "</H1><p><a href='" + strMenu +
        "'>Main Menu</a>&nbsp;&nbsp;<button type='button' "
        "onclick='window.location.reload();'>Refresh</button></p>";
    const size_t count = rules.MediaOutputStreams.size();
    if (count == 0) {
        page += "<P>No client streams found.</P>";
    } else {
        page +=
            "<table "
            "border='1'><tr><th>Enable</th><th>Name</th><th>Address</th><th>Change</th><th>Delete</th></tr>";
        for (size_t i = 0; i < count; ++i) {
            const SMediaOutputStream& stream = rules.MediaOutputStreams[i];
            // The index written here is the position in the rules just read, and the edit and
            // delete requests use it as it stands. The ampersand is written as an entity because
            // the text ends up inside an HTML attribute; the browser decodes it before the script
            // or the link uses the address.
            const std::string strTarget = "device_id=" + strId + "&amp;index=" + std::to_string(i);
            // The onclick attribute is delimited by single quotes and the script string inside it
            // by double quotes, so neither kind may be swapped without the other.
            page += std::string("<tr><td>") + (stream.Enable ? "True" : "False") + "</td><td>" +
                    Escaped(stream.Name) + "</td><td>" + Escaped(stream.Address) +
                    "</td><td><button type='button' onclick='window.location=\"edit_client_stream?" +
                    strTarget +
                    "\"'>Change</button></td><td><button type='button' "
                    "onclick='window.location=\"delete_client_stream?" +
                    strTarget + "\"'>Delete</button></td></tr>";
        }
        page += "</table><p><a href='delete_all_client_streams?device_id=" + strId + "'>Delete all</a></p>";
    }
    // An index equal to the number of streams asks the edit form for a new one. With two streams,
    // at 0 and 1, this link carries index=2. It is shown for an empty list too, where it carries
    // index=0.
    page += "<p><a href='edit_client_stream?device_id=" + strId + "&amp;index=" + std::to_string(count) +
            "'>Add stream</a></p></body></html>";
    return SendHtml(pContext, page);
}

bool CMessagingProtocolManagement::SendEditClientStreamPage(CMessagingConnectionContext* pContext,
                                                            const std::string& strQuery) {
    TRACE_FRAME("MPM::SECSP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    const int32_t iIndex = parameters.GetInt("index", -1);
    if (iDeviceId < 1) return SendPlainText(pContext, "Invalid device identifier");
    CCaptureDeviceRules rules;
    CCaptureDeviceStatus status;
    if (!GetLastDeviceRules(iDeviceId, &rules) || !GetLastDeviceStatus(iDeviceId, &status))
        return SendPlainText(pContext, "device not found");

    const int32_t iCount = static_cast<int32_t>(rules.MediaOutputStreams.size());
    SMediaOutputStream stream;
    // One past the last stream means "add": the form starts from defaults instead of a stored
    // entry. With two streams stored, index 2 gives the name "Stream 3". The same index is posted
    // back as stream_index, so the device command carries it unchanged.
    if (iIndex == iCount) {
        stream.Enable = true;
        stream.Name = UTF8ToWide("Stream " + std::to_string(iIndex + 1));
        stream.Address = u"rtsp://";
        stream.VideoChannel = 0;
        stream.AudioChannel = 0;
        stream.TransportProtocol = 0;
    } else if (iIndex >= 0 && iIndex < iCount) {
        // Works on a copy, so nothing below touches the rules.
        stream = rules.MediaOutputStreams[static_cast<size_t>(iIndex)];
    } else {
        // Catches a missing index (-1) and any index beyond the "add" position.
        return SendPlainText(pContext, "Invalid stream index");
    }
    // Keeps the value within the three entries of kTransportNames; anything else falls back to 0,
    // "Any". Both the hidden field and the marked option use this value, so they agree from the
    // start.
    const int32_t iTransport =
        stream.TransportProtocol >= 0 && stream.TransportProtocol <= 2 ? stream.TransportProtocol : 0;

    const std::string strTitle = Escaped(status.Name) + ": " + Escaped(stream.Name);
    // The channel indexes and the transport go into hidden fields with their current values,
    // because the selects further down only update these fields when changed. A form submitted
    // without touching a select therefore posts the values it was opened with. The field names
    // must stay equal to those read by HandleSetClientStreamPage.
    std::string page =
        "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + strTitle +
        "</title></head><body><H1>" + strTitle + "</H1>" +
        "<form method='post' action='set_client_stream'>"
        "<input type='hidden' id='device_id' name='device_id' value='" +
        std::to_string(iDeviceId) + "'/><input type='hidden' id='stream_index' name='stream_index' value='" +
        std::to_string(iIndex) + "'/><input type='hidden' id='vid_ch_index' name='vid_ch_index' value='" +
        std::to_string(stream.VideoChannel) +
        "'/><input type='hidden' id='aud_ch_index' name='aud_ch_index' value='" +
        std::to_string(stream.AudioChannel) +
        "'/><input type='hidden' id='trans_proto' name='trans_proto' value='" + std::to_string(iTransport) +
        "'/><table>";
    page += std::string(
                "<tr><td><label for='enable'>Enable</label></td><td><input type='checkbox' id='enable' "
                "name='enable'") +
            (stream.Enable ? " checked" : "") + "/></td></tr>";
    // The value attributes are delimited by single quotes, so stored text must go through Escaped
    // before it is placed in them.
    page += "<tr><td>Name</td><td><input type='text' name='stream_name' value='" + Escaped(stream.Name) +
            "'/></td></tr>";
    page += "<tr><td>Address</td><td><input type='text' name='stream_address' size='60' value='" +
            Escaped(stream.Address) + "'/></td></tr>";
    // The number of choices comes from the channels in the device's last status, while the
    // selected one comes from the stream.
    page += "<tr><td>Video Channel</td><td>" +
            ChannelSelect("video_select", "vid_ch_index", "Camera",
                          static_cast<int32_t>(status.VideoChannels.size()), stream.VideoChannel) +
            "</td></tr>";
    page += "<tr><td>Audio Channel</td><td>" +
            ChannelSelect("audio_select", "aud_ch_index", "Microphone",
                          static_cast<int32_t>(status.AudioChannels.size()), stream.AudioChannel) +
            "</td></tr>";
    // Here the position is written without subtracting 1, as this list has no "None" entry and its
    // order is that of kTransportNames.
    page +=
        "<tr><td>Transport</td><td><select id='transport_select' "
        "onchange='document.getElementById(\"trans_proto\").value = this.selectedIndex;'>";
    for (int32_t i = 0; i < 3; ++i) {
        page += std::string("<option") + (i == iTransport ? " selected" : "") + ">" + kTransportNames[i] +
                "</option>";
    }
    page += "</select></td></tr>";
    page += "<tr><td>User Name</td><td><input type='text' name='stream_username' value='" +
            Escaped(stream.UserName) + "'/></td></tr>";
    // The stored password stays on the server: the field starts empty and empty keeps it.
    page += std::string(
                "<tr><td>Password</td><td><input type='password' name='stream_password' value='' "
                "autocomplete='new-password' placeholder='") +
            (stream.Password.empty() ? "" : "unchanged") + "'/></td></tr>";
    page += "</table><input type='submit' value='Apply'/></form></body></html>";
    return SendHtml(pContext, page);
}

bool CMessagingProtocolManagement::HandleSetClientStreamPage(CMessagingConnectionContext* pContext,
                                                             const CURLParametersMap& parameters) {
    TRACE_FRAME("MPM::HSCSP");
    if (pContext == nullptr || IsReleased()) return false;
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    CCaptureDeviceRules rules;
    bool bSent = false;
    // Must stay ahead of everything below: it sends its own refusal, and it fills the rules from
    // which the stored password is taken.
    if (!ChangeRequestAllowed(this, pContext, iDeviceId, &rules, &bSent)) return bSent;

    SCaptureDeviceCommand command;
    command.Type = kCommandSetMediaOutputStream;
    command.DeviceID = iDeviceId;
    command.Index = parameters.GetInt("stream_index", -1);
    std::string strValue;
    // Browsers leave an unchecked checkbox out of the post and send "on" for a checked one without
    // a value attribute, so a missing field means disabled.
    command.Enable = parameters.GetString("enable", strValue) && strValue == "on";
    // The string is shared by all text fields and emptied before each read, so that a field
    // missing from the post cannot take over the text of the one before it.
    strValue.clear();
    parameters.GetString("stream_name", strValue);
    command.Name = UTF8ToWide(strValue);
    strValue.clear();
    parameters.GetString("stream_address", strValue);
    command.Address = UTF8ToWide(strValue);
    strValue.clear();
    parameters.GetString("stream_username", strValue);
    command.UserName = UTF8ToWide(strValue);
    strValue.clear();
    parameters.GetString("stream_password", strValue);
    command.Password = UTF8ToWide(strValue);
    SMediaOutputStream stored;
    // For a new stream no stored entry is found and the password stays empty. For an existing one,
    // an empty post cannot remove the password; it can only be replaced by another.
    if (command.Password.empty() && rules.GetMediaOutputStream(command.Index, stored))
        command.Password = stored.Password;  // the form never shows it: empty means unchanged
    // A missing channel becomes -1, the same value the selects write for "None", and a missing
    // transport becomes 0, "Any".
    command.VideoChannel = parameters.GetInt("vid_ch_index", -1);
    command.AudioChannel = parameters.GetInt("aud_ch_index", -1);
    command.TransportProtocol = parameters.GetInt("trans_proto", 0);
    SendCommandToDevice(command, pContext);
    // The page confirms the request and not its outcome; the list it returns to reads the device's
    // last rules again.
    return SendHtml(pContext, RequestSentPage("Set Client Stream", iDeviceId));
}

bool CMessagingProtocolManagement::SendDeleteClientStreamPage(CMessagingConnectionContext* pContext,
                                                              const std::string& strQuery) {
    TRACE_FRAME("MPM::SDCSP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    const int32_t iIndex = parameters.GetInt("index", -1);
    CCaptureDeviceRules rules;
    bool bSent = false;
    if (!ChangeRequestAllowed(this, pContext, iDeviceId, &rules, &bSent)) return bSent;
    // The index is compared with the rules read for this request, not with the list the browser
    // was showing. Unlike in the edit form, an index equal to the count is refused, since there is
    // no stream to delete there.
    if (iIndex < 0 || iIndex >= static_cast<int32_t>(rules.MediaOutputStreams.size()))
        return SendPlainText(pContext, "Invalid media stream index");
    SCaptureDeviceCommand command;
    command.Type = kCommandDeleteMediaOutputStream;
    command.DeviceID = iDeviceId;
    command.Index = iIndex;
    SendCommandToDevice(command, pContext);
    return SendHtml(pContext, RequestSentPage("Delete Client Stream", iDeviceId));
}

bool CMessagingProtocolManagement::SendDeleteAllClientStreamsPage(CMessagingConnectionContext* pContext,
                                                                  const std::string& strQuery) {
    TRACE_FRAME("MPM::SDACSP");
    if (pContext == nullptr || IsReleased()) return false;
    CURLParametersMap parameters;
    parameters.FromBuffer(strQuery.data(), strQuery.size());
    const int32_t iDeviceId = parameters.GetInt("device_id", -1);
    // The rules serve only the online check here. The command needs no index, as its type covers
    // all streams of the device.
    CCaptureDeviceRules rules;
    bool bSent = false;
    if (!ChangeRequestAllowed(this, pContext, iDeviceId, &rules, &bSent)) return bSent;
    SCaptureDeviceCommand command;
    command.Type = kCommandDeleteAllMediaOutputStreams;
    command.DeviceID = iDeviceId;
    SendCommandToDevice(command, pContext);
    return SendHtml(pContext, RequestSentPage("Delete All Client Streams", iDeviceId));
}
