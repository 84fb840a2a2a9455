#include "media/LiveCompositionTimes.h"

#include <algorithm>

CLiveCompositionTimes::CLiveCompositionTimes() : m_pOrder(std::make_unique<CH264PictureOrder>()) {}

CLiveCompositionTimes::~CLiveCompositionTimes() = default;

void CLiveCompositionTimes::Reset() {
    m_pOrder->Reset();
    m_llOffset = 0;
    m_llFrameTime = 0;
    m_bWaitingForFrame = false;
    m_bNeedsParameters = false;
    m_bGroup = false;
    m_llBaseOrder = 0;
    m_llBaseTime = 0;
    m_llInGroup = 0;
    m_llStep = 2;
    m_llDelay = 0;
    m_llPeriod = 0;
    m_bAnyFrame = false;
    m_bPresentationStamped = false;
}

void CLiveCompositionTimes::ReadConfigurationRecord(const uint8_t* pRecord, uint32_t dwLength) {
    if (pRecord != nullptr && dwLength > 0) m_pOrder->ReadConfigurationRecord(pRecord, dwLength);
    m_bNeedsParameters = false;
}

int64_t CLiveCompositionTimes::BeginFrame(const uint8_t* pData, uint32_t dwSize, int64_t llDecodeTimeUs,
                                          bool bWholeFrame) {
    m_llOffset = 0;
    m_bWaitingForFrame = false;
    m_bNeedsParameters = false;
    // A frame stamped earlier than the one before it in decode order: the source stamps presentation
    // times, which need no offset.
    if (m_bAnyFrame && llDecodeTimeUs < m_llFrameTime) m_bPresentationStamped = true;
    m_bAnyFrame = true;
    m_llFrameTime = llDecodeTimeUs;
    if (m_bPresentationStamped || pData == nullptr || dwSize == 0) return 0;
    SH264Picture picture;
    const EH264OrderResult result = m_pOrder->ReadAccessUnit(pData, dwSize, &picture);
    if (result == h264oPicture) {
        Place(picture);
    } else if (result == h264oUnknownParameters) {
        m_bNeedsParameters = true;
        m_bWaitingForFrame = !bWholeFrame;
    } else if (!bWholeFrame) {
        // A first fragment may end before (or inside) the slice header.
        m_bWaitingForFrame = true;
    }
    return m_llOffset;
}

int64_t CLiveCompositionTimes::CompleteFrame(const uint8_t* pFrame, uint32_t dwSize) {
    if (!m_bWaitingForFrame || m_bPresentationStamped || pFrame == nullptr || dwSize == 0) return m_llOffset;
    SH264Picture picture;
    const EH264OrderResult result = m_pOrder->ReadAccessUnit(pFrame, dwSize, &picture);
    if (result == h264oPicture) Place(picture);
    // Unknown parameter sets: the caller may supply them and hand the frame once more.
    m_bNeedsParameters = result == h264oUnknownParameters;
    m_bWaitingForFrame = m_bNeedsParameters;
    return m_llOffset;
}

void CLiveCompositionTimes::Place(const SH264Picture& picture) {
    m_llOffset = 0;
    // Field pictures and streams that state they never reorder (pic_order_cnt_type 2 among them) are
    // presented in decode order.
    if (picture.bField || (picture.bDepthStated && picture.iReorderDepth == 0)) {
        m_bGroup = false;
        return;
    }
    if (picture.bIDR) {
        m_bGroup = true;
        m_llBaseOrder = picture.llOrder;
        m_llBaseTime = m_llFrameTime;
        m_llInGroup = 0;
        if (picture.bDepthStated) m_llDelay = std::max<int64_t>(m_llDelay, picture.iReorderDepth);
    } else if (!m_bGroup) {
        return;
    } else {
        ++m_llInGroup;
        if (m_llFrameTime > m_llBaseTime) m_llPeriod = (m_llFrameTime - m_llBaseTime) / m_llInGroup;
    }
    const int64_t llDistance = picture.llOrder - m_llBaseOrder;
    if (llDistance < 0) return;  // before its IDR: not a picture order this reader understands
    if (m_llStep > 1 && llDistance % m_llStep != 0) m_llStep = 1;
    const int64_t llRank = llDistance / m_llStep;
    const int64_t llAhead = m_llInGroup - llRank;
    if (llAhead > m_llDelay) m_llDelay = std::min<int64_t>(llAhead, kMaxH264ReorderDepth);
    const int64_t llFrames = std::clamp<int64_t>(llRank + m_llDelay - m_llInGroup, 0, kMaxOffsetFrames);
    const int64_t llPeriod = m_llPeriod > 0 ? m_llPeriod : kFallbackPeriodUs;
    m_llOffset = std::min(llFrames * std::min(llPeriod, kMaxOffsetUs), kMaxOffsetUs);
}
