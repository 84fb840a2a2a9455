#include "device/MediaStreamReceiver.h"

#include "foundation/TextFormat.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

CMediaStreamReceiver::CMediaStreamReceiver(int32_t iChannelIndex, IXMLLogger* pLogger)
    : m_iChannelIndex(iChannelIndex), m_pLogger(pLogger) {}

void CMediaStreamReceiver::Start(uint32_t dwReasons) {
    TRACE_FRAME("MSR::Start");
    const uint32_t dwNow = m_dwReasons.fetch_or(dwReasons) | dwReasons;
    if (!m_bStreaming.load() && dwNow != 0) {
        m_bStreaming.store(true);
        m_stopEvent.Reset();
        m_startEvent.Set();
    }
}

void CMediaStreamReceiver::Stop(uint32_t dwReasons) {
    TRACE_FRAME("MSR::Stop");
    const uint32_t dwNow = m_dwReasons.fetch_and(~dwReasons) & ~dwReasons;
    if (m_bStreaming.load() && dwNow == 0) {
        m_bRestartRequested.store(false);
        m_bStreaming.store(false);
        m_startEvent.Reset();
        m_stopEvent.Set();
    }
}

void CMediaStreamReceiver::Restart() {
    TRACE_FRAME("MSR::Restart");
    if (!m_bStreaming.load()) {
        Log(u"No need to restart non-streaming media input stream index=" + IntToWString(m_iChannelIndex));
        return;
    }
    Log(u"Restarting media input stream index=" + IntToWString(m_iChannelIndex));
    m_bRestartRequested.store(true);
    m_bStreaming.store(false);
    m_stopEvent.Set();  // the start event stays set: the input stops and starts again
}

bool CMediaStreamReceiver::SetRestartParameters(int32_t iCompressionAlgorithm, int32_t iWidth, int32_t iHeight,
                                                int32_t iBitrate, int32_t iFrameRate) {
    m_restartParameters = {iCompressionAlgorithm, iWidth, iHeight, iBitrate, iFrameRate};
    m_bRestartParametersSet.store(true);
    Restart();
    return true;
}

void CMediaStreamReceiver::Terminate() {
    m_bTerminate.store(true);
    m_bStreaming.store(false);
    m_startEvent.Set();
    m_stopEvent.Set();
}

void CMediaStreamReceiver::Log(const std::u16string& text) const {
    if (IsLogLevelEnabled(m_pLogger.Get(), kLogLevelNormal)) CXMLLogMessage(text).Log(m_pLogger.Get(), kLogLevelNormal);
}
