#include "device/CameraEngineProtocol.h"

#include "device/Pelco.h"
#include "device/Visca.h"

bool CCameraFrameLine::Send(const uint8_t* pFrame, uint32_t length) {
    ICameraEngineBufferSender* pSender;
    {
        CMutualExclusionLock lock(m_mutex);
        pSender = m_pSender;
    }
    // The sender is called without the lock: a device that holds its own lock while it calls an engine
    // and takes that lock again inside SendCameraEngineBuffer must not meet this lock in reverse order.
    return pSender != nullptr && pSender->SendCameraEngineBuffer(pFrame, length);
}

void CCameraFrameLine::Detach() {
    CMutualExclusionLock lock(m_mutex);
    m_pSender = nullptr;
}

uint32_t FinishTimedCameraMove(IScheduler* pScheduler, CCameraFrameLine* pLine, int64_t delayUs,
                               const char* szName, ScheduledExecuteFunction pfnExecute,
                               ScheduledAbortFunction pfnAbort, uint8_t cameraAddress) {
    if (delayUs < 0) return kCameraResultDone;
    const auto context1 = reinterpret_cast<uintptr_t>(pLine);
    pLine->AddRef();  // released by whichever action ends the run
    if (pScheduler == nullptr ||
        !pScheduler->Schedule(delayUs, szName, nullptr, pfnExecute, pfnAbort, context1, cameraAddress)) {
        // Without a queued stop the camera would keep moving: stop it now.
        bool bReschedule = false;
        pfnExecute(pScheduler, context1, cameraAddress, &bReschedule);
    }
    return kCameraResultDone;
}

std::unique_ptr<ICameraEngineProtocol> CreateCameraEngineProtocol(std::u16string_view protocolName,
                                                                  ICameraEngineBufferSender* pSender,
                                                                  IScheduler* pScheduler) {
    if (protocolName == u"Visca") return std::make_unique<CVisca>(pSender, pScheduler);
    if (protocolName == u"Pelco") return std::make_unique<CPelco>(pSender, pScheduler);
    return nullptr;
}
