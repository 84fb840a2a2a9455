/*
 * Turns a numeric protocol kind into the name that CreateCameraEngineProtocol compares exactly; a
 * misspelt name here would yield null, not an error.
 */
#include "device/CameraEngine.h"

std::unique_ptr<ICameraEngineProtocol> CCameraEngineFactory::CreateEngine(int32_t kind,
                                                                          ICameraEngineBufferSender* sender,
                                                                          IScheduler* scheduler) {
    switch (kind) {
        case kPtzProtocolPelco:
            return CreateCameraEngineProtocol(u"Pelco", sender, scheduler);
        case kPtzProtocolVisca:
            return CreateCameraEngineProtocol(u"Visca", sender, scheduler);
        default:
            return nullptr;
    }
}

CCameraEngineFactory* CCameraEngineFactory::Instance() {
    // Initialised once even if several threads make the first call together; callers must not
    // delete it.
    static CCameraEngineFactory factory;
    return &factory;
}
