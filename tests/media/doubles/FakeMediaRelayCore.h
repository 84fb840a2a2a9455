#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/IScheduler.h"
#include "media/MediaStream.h"
#include "media/MediaStreamServices.h"
#include "records/BinaryPacketFields.h"
#include "records/BinaryPacketsPool.h"

// The relay server core as the media streams see it, over a real packet pool: a reserved map keyed
// like the core's, a record of every distributed packet, configurable codecs, rates and channel
// counts. Owned by the test (counts kept, never deletes). One thread.
class FakeMediaRelayCore : public IMediaRelayCore {
  public:
    struct SDelivered {
        uint32_t Index = 0;
        uint32_t Flags = 0;
        std::string Payload;
        size_t Targets = 0;
    };

    explicit FakeMediaRelayCore(int32_t poolSize = 1024) : m_pool(poolSize) { m_pool.Create(); }
    ~FakeMediaRelayCore() override {
        for (auto& [key, pPacket] : m_reserved) pPacket->ReturnToPool();
    }

    int32_t AddRef() override { return ++m_iRefs; }
    int32_t Release() override { return --m_iRefs; }

    bool GetCodec(const SMediaStreamKey&, int32_t* pCodec0, int32_t* pCodec1) override {
        if (m_iCodec0 < 0) return false;
        *pCodec0 = m_iCodec0;
        *pCodec1 = m_iCodec1;
        return true;
    }
    int32_t EstimatePacketRate(const SMediaStreamKey&) override { return m_iPacketRate; }
    int32_t GetNumberOfDeviceChannels(int32_t) override { return m_iDeviceChannels; }
    IScheduler* GetTaskScheduler() override { return m_pScheduler; }

    void DistributeStreamRelatedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                            SBinaryPacketFields*,
                                            SMediaStreamStatistics& statistics) override {
        SDelivered d;
        d.Index = info.m_dwIndex;
        d.Flags = info.m_dwFlags;
        if (info.m_pPayload)
            d.Payload.assign(reinterpret_cast<const char*>(info.m_pPayload), info.m_dwPayloadLength);
        d.Targets = statistics.Targets.size();
        m_delivered.push_back(d);
        if (m_onDistribute) m_onDistribute(pStream, info);
    }
    void AccumulateMediaCounters(uint32_t dwSkipped, bool bLongDelay, bool bLongQueue,
                                 bool bManyPackets) override {
        m_qwSkipped += dwSkipped;
        m_iLongDelay += bLongDelay;
        m_iLongQueue += bLongQueue;
        m_iManyPackets += bManyPackets;
        ++m_iGapsGivenUp;
    }
    bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) override {
        SMediaPacketInfo info;
        if (m_bRefuseStore || !pPacket->GetMediaPacketInfo(info)) return false;
        return m_reserved.emplace(KeyOf(info), pPacket).second;
    }
    void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) override {
        const auto it = m_reserved.find(KeyOf(info));
        if (it == m_reserved.end()) return;
        SBinaryPacketFields* pPacket = it->second;
        m_reserved.erase(it);
        ++m_iFreed;
        // As the core does: a packet still on its way is given back by its completing send.
        {
            CMutualExclusionLock lock(pPacket->m_mutex);
            if (pPacket->m_ebpsPacketStatus == ebpsSendReserved) {
                pPacket->m_ebpsPacketStatus = ebpsSendOnce;
                return;
            }
        }
        pPacket->ReturnToPool();
    }
    SBinaryPacketFields* AllocateBinaryPacket(uint32_t type) override {
        if (m_bRefuseAllocation) return nullptr;
        SBinaryPacketFields* pPacket = m_pool.GetAvailable();
        if (!pPacket) return nullptr;
        pPacket->m_ebpsPacketStatus = ebpsLock;
        pPacket->m_bptPacketType = type;
        return pPacket;
    }

    // Builds a live media packet of `key`'s channel in a pool packet, hands it to `stream` as the core
    // does, and marks it as the core would after its send: Reserved when kept, back to the pool when
    // not. Returns Update's result; false also when the packet could not be built.
    bool Feed(CMediaStream& stream, uint32_t index, uint64_t time, uint32_t flags = 0x03,
              const std::string& payload = "x", IMediaConnection* pSource = nullptr, uint32_t deviceID = 7,
              uint32_t mediaType = 1, uint32_t channel = 0) {
        SBinaryPacketFields* pPacket = m_pool.GetAvailable();
        if (!pPacket) return false;
        pPacket->m_ebpsPacketStatus = ebpsLock;
        SMediaPacketInfo info;
        info.m_dwDeviceID = deviceID;
        info.m_dwMediaType = mediaType;
        info.m_dwChannel = channel;
        info.m_dwIndex = index;
        info.m_dwFlags = flags;
        info.m_qwTimestamp = time;
        info.m_pPayload = reinterpret_cast<const uint8_t*>(payload.data());
        info.m_dwPayloadLength = static_cast<uint32_t>(payload.size());
        // Built, then parsed back from its own bytes, as a received packet is: its payload pointer
        // then points into the packet.
        if (!pPacket->CreateMediaPacket(info) ||
            pPacket->Parse(pPacket->m_pBuffer, pPacket->m_iPacketLength) != 0 ||
            !pPacket->GetMediaPacketInfo(info)) {
            pPacket->ReturnToPool();
            return false;
        }
        const bool kept = stream.Update(info, pPacket, pSource);
        if (kept)
            pPacket->m_ebpsPacketStatus = ebpsReserved;  // its relay send has completed
        else
            pPacket->ReturnToPool();
        return kept;
    }

    std::vector<uint32_t> DeliveredIndexes() const {
        std::vector<uint32_t> out;
        for (const SDelivered& d : m_delivered) out.push_back(d.Index);
        return out;
    }
    size_t ReservedCount() const { return m_reserved.size(); }
    SBinaryPacketFields* Reserved(uint32_t index) const {
        for (const auto& [key, pPacket] : m_reserved)
            if (std::get<3>(key) == index) return pPacket;
        return nullptr;
    }
    CBinaryPacketsPool& Pool() { return m_pool; }

    int32_t m_iCodec0 = 0;
    int32_t m_iCodec1 = 0;
    int32_t m_iPacketRate = 10;  // gives the least store, 32 packets
    int32_t m_iDeviceChannels = 1;
    IScheduler* m_pScheduler = nullptr;
    bool m_bRefuseStore = false;
    bool m_bRefuseAllocation = false;
    std::function<void(CMediaStream*, const SMediaPacketInfo&)> m_onDistribute;

    std::vector<SDelivered> m_delivered;
    uint64_t m_qwSkipped = 0;
    int32_t m_iLongDelay = 0;
    int32_t m_iLongQueue = 0;
    int32_t m_iManyPackets = 0;
    int32_t m_iGapsGivenUp = 0;
    int32_t m_iFreed = 0;
    int32_t m_iRefs = 0;

  private:
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint64_t>;
    static Key KeyOf(const SMediaPacketInfo& info) {
        return {info.m_dwDeviceID, info.m_dwMediaType, info.m_dwChannel, info.m_dwIndex, info.m_qwTimestamp};
    }

    CBinaryPacketsPool m_pool;
    std::map<Key, SBinaryPacketFields*> m_reserved;
};
