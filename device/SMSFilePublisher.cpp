#include "device/SMSFilePublisher.h"

#include "device/CaptureDeviceBehaviorBase.h"
#include "foundation/TraceFrame.h"
#include "foundation/XMLLogMessage.h"

void CSMSFilePublisher::SetLogger(IXMLLogger* pLogger) {
    if (m_pLogger.Get() != pLogger) m_pLogger = pLogger;
}

void CSMSFilePublisher::OnSuccess(uint32_t /*dwCookie*/, const std::u16string& wstrAddress) {
    TRACE_FRAME("SMSFP::OS");
    if (m_pOwner == nullptr) return;
    if (m_pOwner->QueueSMSToImagePhones(wstrAddress) < 0) LogFailure(kNoModemError);
}

void CSMSFilePublisher::OnFailure(uint32_t /*dwCookie*/, int32_t iError) {
    TRACE_FRAME("SMSFP::OF");
    LogFailure(iError);
}

void CSMSFilePublisher::LogFailure(int32_t iError) {
    if (!IsLogLevelEnabled(m_pLogger.Get(), kLogLevelFailure)) return;
    CXMLLogMessage log(u"SMS File Publishing Failure");
    log.AddParameter(u"Error", iError);
    log.Log(m_pLogger.Get(), kLogLevelFailure);
}
