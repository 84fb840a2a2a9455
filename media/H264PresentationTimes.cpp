/*
 * Turns decode times and picture orders into presentation times. Add queues a picture together
 * with its decode time and runs Resolve, which makes pictures final in output order and pairs each
 * with a decode time further along the stream. TakeNext hands them out in decode order, and Finish
 * runs Resolve once more to release what still waits. The two queues are trimmed independently, so
 * positions are turned into indexes counted from the stream's start before they are compared.
 */
#include "media/H264PresentationTimes.h"

#include <algorithm>
#include <climits>

void CH264PresentationTimes::Reset() {
    m_pictures.clear();
    m_times.clear();
    // These counts give the queue fronts their stream indexes, so they must return to zero
    // together with the queues.
    m_qwTakenCount = m_qwTimesBase = m_qwAdded = m_qwEmitted = m_qwDelay = m_qwGroup = 0;
    m_bAfterUnknown = false;
    m_llLastPresentation = INT64_MIN;
    m_llLastStep = 0;
    m_llFallbackStep = 0;
}

void CH264PresentationTimes::Add(int64_t llDecodeTime, const SH264Picture* pPicture) {
    // Equal or backward times leave the last positive step in place, so extrapolation never runs
    // backwards.
    if (!m_times.empty() && llDecodeTime > m_times.back()) {
        // Saturated: hostile times must not overflow.
        const __int128 step = static_cast<__int128>(llDecodeTime) - m_times.back();
        m_llLastStep = step > INT64_MAX ? INT64_MAX : static_cast<int64_t>(step);
    }
    SEntry entry;
    entry.llDecodeTime = llDecodeTime;
    if (pPicture == nullptr) {
        // Without an order the picture keeps its decode position: a group of its own.
        entry.qwGroup = ++m_qwGroup;
        // The unknown picture's order of 0 means nothing, so the next known picture must not share
        // its group. After an IDR in group 1, the unknown picture takes group 2 and the next one
        // group 3.
        m_bAfterUnknown = true;
    } else {
        if (pPicture->bIDR || m_bAfterUnknown || m_qwAdded == 0) ++m_qwGroup;
        m_bAfterUnknown = false;
        entry.qwGroup = m_qwGroup;
        entry.llOrder = pPicture->llOrder;
        entry.iReorderDepth = std::clamp(pPicture->iReorderDepth, 0, kMaxH264ReorderDepth);
        // Once a picture has its time, a larger delay would skip a decode time and leave a gap, so
        // later only Resolve raises it, when a picture needs it.
        if (pPicture->bDepthStated && m_qwEmitted == 0)
            m_qwDelay = std::max<uint64_t>(m_qwDelay, static_cast<uint64_t>(entry.iReorderDepth));
    }
    m_pictures.push_back(entry);
    m_times.push_back(llDecodeTime);
    ++m_qwAdded;
    Resolve(false);
}

bool CH264PresentationTimes::TakeNext(int64_t* pllDecodeTime, int64_t* pllPresentationTime) {
    // A final picture still waits behind an earlier one in decode order that is not final.
    if (m_pictures.empty() || !m_pictures.front().bFinal) return false;
    if (pllDecodeTime) *pllDecodeTime = m_pictures.front().llDecodeTime;
    if (pllPresentationTime) *pllPresentationTime = m_pictures.front().llPresentation;
    m_pictures.pop_front();
    ++m_qwTakenCount;
    return true;
}

void CH264PresentationTimes::Finish(int64_t llFallbackStep) {
    m_llFallbackStep = std::max<int64_t>(llFallbackStep, 0);
    Resolve(true);
}

int64_t CH264PresentationTimes::DecodeTimeAt(uint64_t index) const {
    if (m_times.empty()) return 0;
    const uint64_t offset = index > m_qwTimesBase ? index - m_qwTimesBase : 0;
    if (offset < m_times.size()) return m_times[offset];
    // With neither step known this is 0, and the last decode time repeats.
    const int64_t step = m_llLastStep > 0 ? m_llLastStep : m_llFallbackStep;
    // With times 80 and 120 kept from index 2 on, index 5 has offset 3 and gives 120 + 40 * (3 -
    // 1) = 200.
    const __int128 time = static_cast<__int128>(m_times.back()) +
                          static_cast<__int128>(step) * static_cast<__int128>(offset - (m_times.size() - 1));
    return time > INT64_MAX ? INT64_MAX : static_cast<int64_t>(time);
}

void CH264PresentationTimes::Resolve(bool bEnding) {
    // Making a picture final does not shrink m_pictures, so without this flag the size test would
    // stay true and force out every waiting picture.
    bool forced = false;
    for (;;) {
        // Too many pictures kept (an order that never comes due): the oldest waiting one goes next,
        // once per call, so that taking it brings the count back.
        const bool force = !forced && m_pictures.size() > kMaxHeldPictures;
        size_t candidate = SIZE_MAX;
        size_t waiting = 0;
        for (size_t i = 0; i < m_pictures.size(); ++i) {
            const SEntry& entry = m_pictures[i];
            // Final pictures stay queued until taken but no longer count against the reorder
            // depth.
            if (entry.bFinal) continue;
            ++waiting;
            if (candidate == SIZE_MAX) {
                candidate = i;
                if (force) break;
                continue;
            }
            const SEntry& best = m_pictures[candidate];
            if (entry.qwGroup < best.qwGroup ||
                (entry.qwGroup == best.qwGroup && entry.llOrder < best.llOrder))
                candidate = i;
        }
        if (candidate == SIZE_MAX) return;
        SEntry& picture = m_pictures[candidate];
        // A picture of an older group is due at once, because later pictures never join a group
        // before the current one.
        const bool due = bEnding || force || waiting > static_cast<size_t>(picture.iReorderDepth) ||
                         picture.qwGroup < m_qwGroup;
        if (!due) return;

        const uint64_t decodeIndex = m_qwTakenCount + candidate;
        // The delay grows just enough that the presentation index is not below the decode index: a
        // picture with decode index 2 that comes out second (m_qwEmitted 1) needs a delay of 1.
        const uint64_t delay =
            std::max(m_qwDelay, decodeIndex > m_qwEmitted ? decodeIndex - m_qwEmitted : uint64_t{0});
        const uint64_t presentIndex = m_qwEmitted + delay;
        // The decode time it takes has not come yet: wait for it unless nothing more is coming.
        if (presentIndex >= m_qwAdded && !bEnding && !force) return;
        int64_t presentation = DecodeTimeAt(presentIndex);
        // The index alone guarantees this only while decode times rise; the two maximums keep the
        // rules when they go back.
        presentation = std::max(presentation, picture.llDecodeTime);
        if (m_llLastPresentation != INT64_MIN) presentation = std::max(presentation, m_llLastPresentation);
        picture.bFinal = true;
        forced = forced || force;
        picture.llPresentation = presentation;
        m_llLastPresentation = presentation;
        m_qwDelay = delay;
        ++m_qwEmitted;
        // Decode times before the next picture's earliest presentation index are not needed again;
        // the last one stays for extrapolation.
        while (m_times.size() > 1 && m_qwTimesBase < m_qwEmitted + m_qwDelay) {
            m_times.pop_front();
            ++m_qwTimesBase;
        }
    }
}
