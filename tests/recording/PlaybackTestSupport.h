/*
 * Lets playback code run against real files on disk with a clock that the test moves by hand.
 * WriteRecording lays down a recording and returns its plain units; the player reads it through
 * the host's `root` and hands its packets to FakePlaybackHost, which copies each into an SPiece.
 * Frames then joins the pieces, so a test can compare them directly with the units. One manual
 * scheduler stands behind storage work, tasks and the clock, so nothing is played until the test
 * advances it. With `keep` set, packets stay with the host until TransmitAll reports them as sent.
 */
#pragma once
// Doubles and helpers of the playback tests: a relay-core host that records every playback packet it
// is handed (and sends them on when the test says), and a writer of small recording file sets with a
// chosen index form, times, frame sizes, container header and cipher key.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "foundation/FileAccess.h"
#include "foundation/MemBlock.h"
#include "foundation/Utf8.h"
#include "recording/DataFileCipher.h"
#include "recording/PlaybackHost.h"
#include "recording/RecordIndex.h"
#include "records/BinaryPacketFields.h"
#include "records/MonitorMessage.h"
#include "tests/recording/RecordersTestSupport.h"

namespace playback_test {

// One piece as the host received it.
struct SPiece {
    int64_t at = 0;  // host clock when handed over
    uint32_t mediaType = 0;
    uint32_t flags = 0;
    // The agent id, command index and frame number come from the packet info's playback values 1,
    // 2 and 3, in that order.
    uint32_t agentId = 0;
    uint32_t commandIndex = 0;
    uint32_t frameNumber = 0;
    uint32_t packetIndex = 0;
    uint64_t timestamp = 0;
    // The monitors and the bytes are copies, because the packet info only points at them and the
    // packet may be deleted right after the send.
    std::vector<uint32_t> monitors;
    std::string bytes;
};

class FakePlaybackHost : public IPlaybackHost {
  public:
    // The count is fixed at 1 and Release deletes nothing, since the test owns the host as a plain
    // object.
    int32_t AddRef() override { return 1; }
    int32_t Release() override { return 1; }
    // Outstanding jobs are aborted before any member is destroyed, while the lists and settings
    // they might use still exist.
    ~FakePlaybackHost() { scheduler.AbortAll(); }

    IScheduler* GetPlaybackStorageScheduler() override { return &scheduler; }
    IScheduler* GetPlaybackTaskScheduler() override { return &scheduler; }
    // There is no logger, so the code under test has to cope with a null one.
    IXMLLogger* GetPlaybackLogger() override { return nullptr; }
    int64_t GetPlaybackClock() override { return scheduler.Now(); }
    // Only purpose 1 has a root; each other purpose gets an empty path.
    std::u16string GetPlaybackRoot(int32_t iPurpose) override { return iPurpose == 1 ? root : u""; }
    SEncryptionInfo GetPlaybackEncryption() override { return encryption; }
    std::u16string GetRecordingFolderForTime(int32_t, int32_t, const SDateTime&) override { return u""; }
    // Local time stands still at the default starting time of SRecordingPlan and doesn't follow
    // the scheduler's clock.
    void GetPlaybackLocalTime(SDateTime* pTime) override { *pTime = SDateTime(2026, 3, 7, 12, 0, 0); }
    // Packets come straight from the heap instead of a pool, so each one must be given back or
    // deleted exactly once.
    SBinaryPacketFields* AllocatePlaybackPacket() override { return new SBinaryPacketFields(); }
    void ReturnPlaybackPacket(SBinaryPacketFields* pPacket) override { delete pPacket; }
    bool IsMonitorAllowedForPlayback(int32_t, int32_t) override { return allowed; }
    bool SendPlaybackPacket(const SPlaybackPacketInfo& info, int32_t, SBinaryPacketFields* pPacket,
                            bool& bReturnToPool) override {
        // The packet goes back to the caller unless `keep` changes this below, also when the send
        // is refused.
        bReturnToPool = true;
        if (!deliver) return false;
        SPiece piece;
        piece.at = scheduler.Now();
        piece.mediaType = info.m_dwMediaType;
        piece.flags = info.m_dwFlags;
        piece.agentId = info.m_dwPlaybackValue1;
        piece.commandIndex = info.m_dwPlaybackValue2;
        piece.frameNumber = info.m_dwPlaybackValue3;
        piece.packetIndex = info.m_dwIndex;
        piece.timestamp = info.m_qwTimestamp;
        piece.monitors.assign(info.m_pMonitors, info.m_pMonitors + info.m_dwMonitorCount);
        piece.bytes.assign(reinterpret_cast<const char*>(info.m_pPayload), info.m_dwPayloadLength);
        pieces.push_back(piece);
        // Ownership moves to `inFlight` here. If the flag stayed true, the caller would return the
        // packet and TransmitAll would delete it a second time.
        if (keep) {
            bReturnToPool = false;
            inFlight.push_back(pPacket);
        }
        return true;
    }
    bool SendPlaybackList(const SPlaybackLocationInfo&, int32_t, SBinaryPacketFields*,
                          bool& bReturnToPool) override {
        bReturnToPool = true;
        // Lists are counted even when `deliver` is false, so this is the number of attempts.
        ++lists;
        return deliver;
    }
    bool DistributePlaybackMessage(const SMonitorMessage& message) override {
        // Each message adds exactly one entry to `headers`, an empty one if it has no binary data,
        // so both lists share their indexes. The bytes are copied because the message holds only a
        // pointer to them.
        messages.push_back(message);
        if (message.BinaryDataSize > 0 && message.BinaryData != nullptr)
            headers.emplace_back(reinterpret_cast<const char*>(message.BinaryData), message.BinaryDataSize);
        else
            headers.emplace_back();
        return true;
    }
    // Reports every kept packet as sent.
    void TransmitAll() {
        std::vector<SBinaryPacketFields*> packets;
        // The list is emptied first because a sent handler may send more packets, which append to
        // `inFlight`. Those wait for the next call and can't upset this loop.
        packets.swap(inFlight);
        for (SBinaryPacketFields* pPacket : packets) {
            if (pPacket->m_pSentHandler != nullptr)
                pPacket->m_pSentHandler->HandleTransportData(nullptr, 0, 0);
            delete pPacket;
        }
    }
    // The frames put together from the pieces (a frame starts at flag 1 and ends at flag 2).
    std::vector<std::string> Frames() const {
        // A 1500-byte frame in five pieces of 300 has flag 1 on the first and flag 2 on the last;
        // a frame in one piece has both. Pieces are joined in order of arrival whatever their
        // agent, so the result makes sense only if agents don't interleave.
        std::vector<std::string> frames;
        std::string current;
        for (const SPiece& piece : pieces) {
            // Type 8 marks the end of the stream and is no frame.
            if (piece.mediaType == 8) continue;
            // A new start drops what was gathered before, so a frame cut off without its end is
            // left out of the result.
            if (piece.flags & 1) current.clear();
            current += piece.bytes;
            if (piece.flags & 2) frames.push_back(current);
        }
        return frames;
    }

    CManualScheduler scheduler;
    std::u16string root;
    SEncryptionInfo encryption;
    // `allowed` answers each monitor check, `deliver` set to false makes packet and list sends
    // fail, and `keep` holds sent packets back. Messages are taken regardless of all three.
    bool allowed = true;
    bool deliver = true;
    bool keep = false;
    int32_t lists = 0;
    std::vector<SPiece> pieces;
    std::vector<SMonitorMessage> messages;
    std::vector<std::string> headers;
    std::vector<SBinaryPacketFields*> inFlight;
};

// One unit of a recording to write.
struct SUnit {
    uint8_t type = 1;  // 1 video, 2 audio, 8 end of stream
    int64_t time = 0;  // microseconds
    uint32_t size = 0;
};

struct SRecordingPlan {
    std::string name = "12_00_00_0007_1";
    std::vector<SUnit> units;  // an end-of-stream unit is added when `endOfStream`
    bool endOfStream = true;
    int32_t version = 2;  // 2: ".mif", 0: ".index"
    std::string header;   // bytes before the first unit in the data file
    std::string key;      // cipher key (empty: none)
    int32_t videoBitrate = 1'000'000;
    int32_t frameRate = 25;
    int32_t deviceId = 7;
    std::string startingTime = "2026/03/07 12:00:00";
    std::string extension = ".H264";
};

// The plain bytes of unit `n` of `size` bytes.
inline std::string UnitBytes(size_t n, uint32_t size) {
    // Unit 0 starts 1, 8, 15 and unit 1 starts 32, 39, 46, so swapped units or misplaced pieces
    // show up in a comparison.
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 31 + i * 7 + 1) & 0xFF);
    return bytes;
}

// Writes description, index and data file of `plan` into `folder`; returns the plain units.
inline std::vector<std::string> WriteRecording(const std::filesystem::path& folder,
                                               const SRecordingPlan& plan) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> units;
    std::string data = plan.header;
    std::vector<SRecordIndexEntry> entries;
    for (size_t n = 0; n < plan.units.size(); ++n) {
        SRecordIndexEntry entry;
        entry.m_iVersion = plan.version;
        entry.m_bMediaType = plan.units[n].type;
        // The position is taken before the unit is appended. With no header, units of 1500 and 100
        // bytes start at 0 and 1500, and the end entry points at 1600.
        entry.m_qwPosition = data.size();
        entry.m_iTime = plan.units[n].time;
        entry.m_dwValue = plan.units[n].size;
        entries.push_back(entry);
        units.push_back(UnitBytes(n, plan.units[n].size));
        data += units.back();
    }
    // The end entry repeats the time of the last unit and has no bytes, so it isn't among the
    // returned units.
    if (plan.endOfStream) {
        SRecordIndexEntry entry;
        entry.m_iVersion = plan.version;
        entry.m_bMediaType = 8;
        entry.m_qwPosition = data.size();
        entry.m_iTime = plan.units.empty() ? 0 : plan.units.back().time;
        entries.push_back(entry);
    }
    if (!plan.key.empty()) {
        // The whole data file is enciphered in place from position 0, header included. The index
        // positions still hold because the length doesn't change, and the returned units stay
        // plain because they were copied before.
        CDataFileCipher cipher;
        cipher.SetKey(UTF8ToWide(plan.key));
        cipher.SetPosition(0);
        cipher.Apply(reinterpret_cast<uint8_t*>(data.data()), reinterpret_cast<uint8_t*>(data.data()),
                     static_cast<uint32_t>(data.size()));
    }
    // The temporary stream closes at the end of the statement, so the data is on disk before the
    // index is written.
    std::ofstream(folder / (plan.name + plan.extension), std::ios::binary) << data;
    // Written in place (not replaced), as a recorder appends to the index a player has open.
    CMemBlockPtr index;
    const std::string indexName = plan.name + (plan.version == 0 ? ".index" : ".mif");
    // This entry only carries the version into the index header, which must agree with the version
    // of the entries after it.
    SRecordIndexEntry header;
    header.m_iVersion = plan.version;
    header.WriteHeader(index);
    for (const SRecordIndexEntry& entry : entries) entry.Write(index);
    std::ofstream(folder / indexName, std::ios::binary)
        .write(reinterpret_cast<const char*>(index.GetData()),
               static_cast<std::streamsize>(index.GetPosition()));
    std::string mfd =
        "<?xml version=\"1.0\"?><qvx:MediaFileDescription xmlns:qvx=\"urn:quorvex:qvx\" "
        "qvx:LocalDevice=\"False\"><qvx:MediaFileExtension>" +
        plan.extension + "</qvx:MediaFileExtension><qvx:DeviceID>" + std::to_string(plan.deviceId) +
        "</qvx:DeviceID><qvx:StartingTime>" + plan.startingTime + "</qvx:StartingTime>";
    // The description states that the data is enciphered but doesn't hold the key, so the player
    // has to get the key elsewhere, for instance from the host's `encryption`.
    if (!plan.key.empty()) mfd += "<qvx:Encryption qvx:Enable=\"True\"/>";
    mfd += "<qvx:VideoChannel qvx:Index=\"0\"><qvx:Name>cam</qvx:Name><qvx:Bitrate>" +
           std::to_string(plan.videoBitrate) + "</qvx:Bitrate><qvx:FrameRate>" +
           std::to_string(plan.frameRate) +
           "</qvx:FrameRate></qvx:VideoChannel><qvx:MediaFileType>Video File</qvx:MediaFileType>"
           "</qvx:MediaFileDescription>";
    std::ofstream(folder / (plan.name + ".mfd"), std::ios::binary) << mfd;
    return units;
}

}  // namespace playback_test
