#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>

#include "media/H264PictureOrder.h"

// Gives the pictures of an H.264 stream, handed in decode order with their decode times, presentation
// times that follow their picture order. Pictures are put into output order as a decoder's picture
// buffer does (a picture is final once more pictures wait than its reorder depth allows, a new IDR
// begins, or the stream ends); the n-th picture in output order is presented at the decode time of
// picture n + D, where D, the reorder delay, is the smallest value seen so far that keeps every
// presentation time at or after its own decode time. So presentation times are the decode times moved
// by D pictures: they never go back, every offset (presentation − decode) is ≥ 0, and a stream whose
// output order is its decode order gets offsets of 0 throughout. When the stream states its reorder
// depth, D starts there (it can never need more), so the first pictures are spaced as the rest.
//
// Whatever the orders handed in (unknown, repeated or hostile), the results stay sane: offsets ≥ 0,
// presentation times non-decreasing, at most kMaxHeldPictures + 1 pictures waiting once the final ones
// are taken. One thread at a time.
class CH264PresentationTimes {
  public:
    static constexpr uint32_t kMaxHeldPictures = 64;  // beyond this the oldest waiting picture is made final

    // Adds the next picture in decode order. `pPicture` null: its order is not known (it is then
    // presented in decode order, between the pictures around it).
    void Add(int64_t llDecodeTime, const SH264Picture* pPicture);
    // Takes the oldest picture (decode order) once its presentation time is known. False while it is
    // not known yet or no picture waits.
    bool TakeNext(int64_t* pllDecodeTime, int64_t* pllPresentationTime);
    // Ends the stream: every waiting picture gets its time; pictures after the last decode time are
    // spaced by the last decode-time step, or by `llFallbackStep` (µs) when there is none.
    void Finish(int64_t llFallbackStep);
    // Forgets every picture and the delay.
    void Reset();
    // Pictures added and not yet taken.
    size_t GetWaiting() const { return m_pictures.size(); }
    // The current reorder delay in pictures.
    uint64_t GetDelay() const { return m_qwDelay; }

  private:
    struct SEntry {
        int64_t llDecodeTime = 0;
        int64_t llOrder = 0;
        uint64_t qwGroup = 0;  // pictures of one group share one order; groups follow each other
        int32_t iReorderDepth = 0;
        bool bFinal = false;
        int64_t llPresentation = 0;
    };

    // Makes final every picture that can be; with `bEnding` all of them.
    void Resolve(bool bEnding);
    // The decode time of picture `index` (decode order, from the stream's start), extrapolated past the
    // last one known.
    int64_t DecodeTimeAt(uint64_t index) const;

    std::deque<SEntry> m_pictures;  // decode order; the front is picture m_qwTakenCount
    std::deque<int64_t> m_times;    // decode times from picture m_qwTimesBase on
    uint64_t m_qwTakenCount = 0;
    uint64_t m_qwTimesBase = 0;
    uint64_t m_qwAdded = 0;
    uint64_t m_qwEmitted = 0;  // pictures made final (the next one's rank in output order)
    uint64_t m_qwDelay = 0;
    uint64_t m_qwGroup = 0;
    bool m_bAfterUnknown = false;  // the picture before had no order: the next known one starts a group
    int64_t m_llLastPresentation = INT64_MIN;
    int64_t m_llLastStep = 0;  // the last positive decode-time step
    int64_t m_llFallbackStep = 0;
};
