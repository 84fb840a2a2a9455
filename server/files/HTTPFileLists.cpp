// The generated listings of the server's storage areas ("/Recordings/", "/Downloads/",
// "/SoftwareUpdates/"). A stored FLV file's row ends with a "Play" link to the recording player page.
#include <algorithm>
#include <string>
#include <vector>

#include "connection/MessagingConnectionContext.h"
#include "foundation/DateTime.h"
#include "foundation/Encodings.h"
#include "foundation/FileHelpers.h"
#include "foundation/HumanReadable.h"
#include "foundation/MimeTypes.h"
#include "foundation/PathNames.h"
#include "foundation/TimeHelpers.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "platform/FileSystem.h"
#include "recording/StoredFilePath.h"
#include "server/MessagingProtocolManagement.h"
#include "server/pages/FilePlayerAddress.h"

namespace {

const char* PurposeTitle(int32_t iPurpose) {
    switch (iPurpose) {
        case CMessagingProtocolManagement::kPurposeRecordings:
            return "Recording";
        case CMessagingProtocolManagement::kPurposeSoftwareUpdates:
            return "Software Update";
        case CMessagingProtocolManagement::kPurposeDownloads:
            return "Downloads";
        default:
            return "Undefined";
    }
}

// The icon of a file by the text after the last '.', compared exactly.
const char* IconOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const std::string extension = name.substr(dot + 1);
    struct SIcon {
        const char* szExtension;
        const char* szIcon;
    };
    static constexpr SIcon kIcons[] = {
        {"H264", "/images/film.png"},      {"flv", "/images/film.png"}, {"mp4", "/images/film.png"},
        {"mif", "/images/hand_point.png"}, {"AAC", "/images/tape.png"}, {"txt", "/images/text.jpg"},
        {"xml", "/images/xml.jpg"},        {"mfd", "/images/xml.jpg"},  {"exe", "/images/windows_small.jpg"},
    };
    for (const SIcon& icon : kIcons) {
        if (extension == icon.szExtension) return icon.szIcon;
    }
    return nullptr;
}

// Text for the page: the markup characters become entities.
std::string EscapeHTML(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// A name as a relative link: every byte but letters, digits, '-', '.' and '_' percent-encoded (a name
// holds no '/'), so that it can be neither markup nor a scheme such as "javascript:".
std::string LinkOf(const std::string& name) {
    std::string link = name;
    UrlEncodeInPlace(link);
    // "./" keeps a name holding ':' from reading as a scheme once the browser decodes it.
    return "./" + link;
}

// The address of the storage area of `iPurpose` whose files the recording player page plays
// ("/Recordings/", "/Downloads/"); empty for the others.
const char* PlayableAreaOf(int32_t iPurpose) {
    switch (iPurpose) {
        case CMessagingProtocolManagement::kPurposeRecordings:
            return "/Recordings/";
        case CMessagingProtocolManagement::kPurposeDownloads:
            return "/Downloads/";
        default:
            return "";
    }
}

std::string LastWriteText(const std::u16string& path) {
    FileTime lastWrite = 0;
    SDateTime local;
    if (!GetFileTimes(path, nullptr, nullptr, &lastWrite) || !FileTimeToLocalDateTime(lastWrite, &local))
        return std::string();
    return FormatDateTimeA(local);
}

}  // namespace

bool CMessagingProtocolManagement::GenerateHTMLFileList(int32_t iPurpose, const std::u16string& wstrDirectory,
                                                        std::string* pHtml) {
    TRACE_FRAME("MPM::GHTMLFL");
    if (pHtml == nullptr) return false;
    std::string title = PurposeTitle(iPurpose);
    if (!wstrDirectory.empty()) title += " directory of " + WideToUTF8(wstrDirectory);
    title = EscapeHTML(title);
    std::string& html = *pHtml;
    html = "<html><head><meta http-equiv='Content-Type' content='text/html; charset=UTF-8'/><title>" + title +
           "</title></head><body><H1>" + title + "</H1><br/><p>";

    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::u16string path;
    const std::u16string root = GetFileTransferFolder(iPurpose);
    const bool bListed = !root.empty() && ResolveStoredPath(root, wstrDirectory, u"", true, &path);
    std::vector<platform::DirectoryEntry> entries;
    if (bListed && platform::ListDirectory(WideToUTF8(path).c_str(), &entries)) {
        for (const platform::DirectoryEntry& entry : entries) {
            if (entry.name.empty() || entry.name[0] == '.') continue;
            // Links are left out: a link may lead out of the storage area.
            if (entry.isSymbolicLink) continue;
            if (entry.isDirectory) {
                directories.push_back(entry.name);
            } else if (entry.isRegularFile) {
                files.push_back(entry.name);
            }
        }
    }
    std::sort(directories.begin(), directories.end());
    std::sort(files.begin(), files.end());

    if (wstrDirectory.empty() && directories.empty() && files.empty()) {
        html += "Folder is empty.<br/>";
    } else {
        html += "<table><tr><td></td><th>Name</th><th>Modified Time</th><th>Size</th></tr>";
        if (wstrDirectory.size() > 1)
            html += "<tr><td><img src='/images/back.gif'/></td><td><a href='../'>../</a></td></tr>";
        std::u16string base = path;
        AddTrailingPathSeparator(base);
        // The files' address folder, as the browser reached this listing (decoded, '/' separated).
        std::string folder = PlayableAreaOf(iPurpose);
        if (!folder.empty() && !wstrDirectory.empty()) {
            folder += WideToUTF8(wstrDirectory);
            if (folder.back() != '/') folder += '/';
        }
        for (const std::string& name : directories) {
            html += "<tr><td><img src='/images/folder.gif'/></td><td><a href='" + LinkOf(name) + "/'>" +
                    EscapeHTML(name) + "</a></td><td>" + LastWriteText(base + UTF8ToWide(name)) +
                    "</td></tr>";
        }
        for (const std::string& name : files) {
            const std::u16string filePath = base + UTF8ToWide(name);
            html += "<tr><td>";
            if (IsImageFile(UTF8ToWide(name))) {
                html += "<img src='" + LinkOf(name) + "' width='22' height='20'/>";
            } else if (const char* szIcon = IconOf(name)) {
                html += std::string("<img src='") + szIcon + "'/>";
            }
            html += "</td><td><a href='" + LinkOf(name) + "'>" + EscapeHTML(name) + "</a></td><td>" +
                    LastWriteText(filePath) + "</td><td style='text-align:right'>" +
                    FormatByteSize(GetFileSize64(filePath)) + "</td>";
            // A file the player page would refuse (not FLV, or a name it cannot carry) gets no link.
            const std::string player =
                folder.empty() ? std::string() : file_player::PlayerPageAddress(folder + name);
            if (!player.empty()) html += "<td><a href='" + EscapeHTML(player) + "'>Play</a></td>";
            html += "</tr>";
        }
        html += "</table>";
    }
    html += "</p></body></html>";
    return bListed;
}

bool CMessagingProtocolManagement::SendHTMLFileList(CMessagingConnectionContext* pContext, int32_t iPurpose,
                                                    const std::u16string& wstrDirectory, bool bSendBody) {
    TRACE_FRAME("MPM::SHTMLFL");
    if (pContext == nullptr) return false;
    std::string html;
    GenerateHTMLFileList(iPurpose, wstrDirectory, &html);
    return pContext->SendHTTPContent("text/html", false, html.data(), static_cast<int64_t>(html.size()),
                                     bSendBody);
}
