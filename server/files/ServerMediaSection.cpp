// "Clone media section" (101) for the server's own storage: the recording code cuts the section
// into a new recording set, and the asking monitor gets a "Media Files List" holding it.
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"
#include "recording/MediaSectionExtractor.h"
#include "records/CaptureDeviceCommand.h"
#include "records/MediaRecorderConfiguration.h"
#include "records/MonitorMessage.h"
#include "server/MessagingProtocolManagement.h"

namespace {

constexpr int32_t kPermissionPlayback = 17;

}  // namespace

bool CMessagingProtocolManagement::ExecuteMediaSection(const SCaptureDeviceCommand& command,
                                                       CMessagingConnectionContext* pContext) {
    TRACE_FRAME("MPM::EMS");
    IXMLLogger* pLogger = m_pLogger.Get();
    if (!IsSafeRelativePath(command.Directory) || (!command.Name.empty() && !IsPlainFileName(command.Name))) {
        if (IsLogLevelEnabled(pLogger, kLogLevelNormal)) {
            CXMLLogMessage message(u"Media section invalid relative directory or file name");
            message.AddParameter(u"Directory", command.Directory);
            message.AddParameter(u"Filename", command.Name);
            message.Log(pLogger, kLogLevelNormal);
        }
        return false;
    }
    CMediaRecorderConfiguration* pConfiguration = GetMediaRecorderConfiguration();
    if (pConfiguration == nullptr) return false;
    CMediaRecorderConfiguration configuration = *pConfiguration;
    configuration.RootDirectory = GetRecordingsRoot();
    configuration.DownloadsRootDirectory = GetFileTransferFolder(kPurposeDownloads);
    // A request over a conversation needs the Playback permission of the recording's device whatever
    // storage role it names.
    const bool bCheck = pContext != nullptr;
    auto allowDevice = [&](int32_t iDeviceId) {
        return !bCheck || VerifyFileCommandPermission(iDeviceId, kPermissionPlayback, pContext);
    };
    SMonitorMessage message;
    CMediaSectionExtractor extractor(configuration, pLogger);
    if (!extractor.Extract(command, message, allowDevice)) return false;
    DistributeMonitorMessage(message, 0);
    return true;
}
