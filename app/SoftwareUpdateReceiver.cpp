/*
 * Takes one offered installer at a time: BeginSoftwareUpdate opens it and hands back this object
 * as the writer, WriteAt fills it, and EndSoftwareUpdate closes it. A non-null m_pFile marks the
 * open transfer, and the mutex guards it.
 */
#include "app/SoftwareUpdateReceiver.h"

#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

// Members are initialised in the header's order, so the version is read before `settings` is moved
// into m_upgrade.
CSoftwareUpdateReceiver::CSoftwareUpdateReceiver(SApplicationUpgradeSettings settings, IXMLLogger* pLogger)
    : m_dwRunningVersion(settings.dwRunningVersion), m_pLogger(pLogger), m_upgrade(std::move(settings), pLogger) {}

IRandomPositionWriter* CSoftwareUpdateReceiver::BeginSoftwareUpdate(const std::u16string& wstrFileName,
                                                                    int32_t iVersion, int64_t llSize) {
    TRACE_FRAME("SUR::Begin");
    // Versions are packed with the first part highest and compared as the peers compare them.
    if (iVersion <= static_cast<int32_t>(m_dwRunningVersion) || llSize <= 0) {
        // With version 5 running, offers of 4 and 5 end here and 6 goes on.
        if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) {
            CXMLLogMessage log(u"Software upgrade not newer than this program");
            log.AddParameter(u"File name", wstrFileName);
            log.AddParameter(u"Update Version", iVersion);
            log.Log(m_pLogger.Get(), kLogLevelNormal);
        }
        return nullptr;
    }
    // Held across BeginDownload, so two offers cannot both find m_pFile null.
    CMutualExclusionLock lock(m_mutex);
    if (m_pFile != nullptr) return nullptr;  // one installer at a time
    m_pFile = m_upgrade.BeginDownload(wstrFileName, static_cast<uint32_t>(iVersion));
    return m_pFile != nullptr ? this : nullptr;
}

void CSoftwareUpdateReceiver::OnSoftwareUpdateProgress(const std::u16string& wstrFileName, int64_t llReceived,
                                                       int64_t llSize, int64_t llLastSecond) {
    m_upgrade.OnProgress(wstrFileName, static_cast<uint64_t>(llReceived), static_cast<uint64_t>(llSize),
                         static_cast<uint32_t>(llLastSecond));
}

void CSoftwareUpdateReceiver::EndSoftwareUpdate(uint32_t dwResult) {
    TRACE_FRAME("SUR::End");
    {
        CMutualExclusionLock lock(m_mutex);
        if (m_pFile == nullptr) return;
        // Waits for a running WriteAt; later ones find null and fail.
        m_pFile = nullptr;
    }
    m_upgrade.EndDownload(static_cast<int32_t>(dwResult));
}

bool CSoftwareUpdateReceiver::WriteAt(int64_t offset, int32_t length, const void* data) {
    if (offset < 0 || length < 0 || (length > 0 && data == nullptr)) return false;
    CMutualExclusionLock lock(m_mutex);
    if (m_pFile == nullptr || !m_pFile->SetPosition(offset)) return false;
    // A short write counts as failure: 600 of 1000 bytes gives false.
    return m_pFile->Write(data, length) == length;
}
