#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "media/RTCPPackets.h"
#include "network/TransportInterfaces.h"

// The RTCP side of one RTSP guest (a player, or a client stream recording on an outside server), per
// track (1 audio, 2 video):
// - sender reports: the first goes out just before the track's first RTP packet, then one every
//   kReportIntervalUs. Each states the wallclock (NTP) time at which it is made and the track's RTP
//   time of that same instant (RFC 3550 section 6.4.1). The media clock (the device's time, in
//   microseconds) is tied to this host's monotonic clock once, by the guest's first report: from then
//   on the media time of any instant is that instant's monotonic time plus one fixed difference, for
//   both tracks alike, so that players line audio and video up by the reports;
// - over UDP the track has a port pair (RTP on an even port, RTCP on the next one): the reports leave
//   from the RTCP port for the peer's RTCP port, and what the peer sends to either port is read here
//   (receiver reports are parsed and counted, everything else is dropped);
// - over TCP the reports travel interleaved on the channel after the track's RTP channel.
//
// Thread-safety: every operation takes the session's lock (but for the early answer of TakeDueReport
// and TakeFirstMediaReport that nothing is due, read from atomics) and may be called from any thread
// (the datagram listeners deliver on the polling thread while the distribution writes under the
// guest's media lock). No call out to another object happens under the lock.
class CRTCPSession {
  public:
    static constexpr int64_t kReportIntervalUs = 5'000'000;  // between two reports of one track
    static constexpr int32_t kMaxReportSize = 300;           // SR + SDES with a CNAME of 255 bytes

    CRTCPSession();
    ~CRTCPSession();
    CRTCPSession(const CRTCPSession&) = delete;
    CRTCPSession& operator=(const CRTCPSession&) = delete;

    // The CNAME the reports of both tracks carry (players associate the tracks by it).
    void SetCNAME(const std::string& strCNAME);

    // ---- UDP ports ----
    // Keeps `pRTP` and `pRTCP` (counted) as the track's port pair; the guest's RTP sender is made from
    // `pRTP`, the reports leave from `pRTCP`. Earlier ports of the track are closed.
    void SetPorts(int32_t iTrack, IPacketsReceiver* pRTP, IPacketsReceiver* pRTCP);
    // The parser to give the listener of the track's RTP port (`bRTCP` false) or RTCP port. Valid
    // while the session lives; the session closes its listeners before it goes.
    IPacketParser* GetParser(int32_t iTrack, bool bRTCP);
    // The local RTCP port of the track, 0 when it has none.
    int32_t GetLocalReportPort(int32_t iTrack);
    // Aims the track's reports at the peer's RTCP port (`iPort` 1..65535; else reports stop).
    void SetPeerReportPort(int32_t iTrack, const std::string& strAddress, int32_t iPort);
    int32_t GetPeerReportPort(int32_t iTrack);
    // Closes the ports of both tracks (waits for deliveries in progress on other threads).
    void Close();

    // ---- Sender reports ----
    // Counts `iPackets` RTP packets with `iOctets` payload octets sent on the track.
    void CountSent(int32_t iTrack, int32_t iPackets, int32_t iOctets);
    // When the track's report is due at `llNowUs` (monotonic microseconds), writes it into `*pReport`
    // (SR + SDES) for the track's source `dwSSRC`, whose RTP clock runs at `iClockRate` and whose
    // packet of media time `llMediaUs` is being sent now, notes it as sent and returns true; false
    // when none is due (or no CNAME is set). The report's NTP time is the wallclock at `llNowUs`, its
    // RTP time the media time of that instant on the track's clock. Reports made with the same
    // `llNowUs` state the same NTP time.
    bool TakeDueReport(int32_t iTrack, uint32_t dwSSRC, int64_t llMediaUs, int32_t iClockRate,
                       int64_t llNowUs, std::vector<uint8_t>* pReport);
    // Once per track (until Reset), right after the track's first RTP packets: the same report, so
    // that a player that only takes reports for a source it has received RTP from (GStreamer) gets
    // one at once. False when it was made already (or no CNAME is set).
    bool TakeFirstMediaReport(int32_t iTrack, uint32_t dwSSRC, int64_t llMediaUs, int32_t iClockRate,
                              int64_t llNowUs, std::vector<uint8_t>* pReport);
    // Sends a report from the track's RTCP port to the peer's. False when the track has no RTCP port
    // or no peer port.
    bool SendOverUDP(int32_t iTrack, const uint8_t* pData, int32_t iLength);
    // Reports sent, per track.
    uint32_t GetReportsSent(int32_t iTrack);
    // Forgets counts and report times (a client stream's session starts again); the ports and the
    // tie of the media clock to the monotonic clock stay.
    void Reset();

    // ---- Reports read ----
    // Reads one compound RTCP packet the peer sent for the track (over UDP or interleaved): receiver
    // reports are counted and the last report block kept; a packet that is not well formed is
    // counted as refused and otherwise ignored.
    void HandleIncoming(int32_t iTrack, const uint8_t* pData, int32_t iLength);
    uint32_t GetReceiverReports(int32_t iTrack);
    uint32_t GetRefusedReports();
    // The last report block the peer sent about the track; false when none came yet.
    bool GetLastReportBlock(int32_t iTrack, rtcp::SReportBlock* pBlock);

  private:
    // Hands the datagrams of one port to the session: RTCP ones to HandleIncoming, RTP ones (a player's
    // hole-punching packets) are dropped.
    class CPortParser : public IPacketParser {
      public:
        void Bind(CRTCPSession* pSession, int32_t iTrack, bool bRTCP) {
            m_pSession = pSession;
            m_iTrack = iTrack;
            m_bRTCP = bRTCP;
        }
        int32_t ProcessPacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, uint32_t,
                              const void* pData, int32_t iLength, IReturnablePacket* pPacket) override;
        IReturnablePacket* AllocatePacketBuffer(void**, int32_t*) override { return nullptr; }

      private:
        CRTCPSession* m_pSession = nullptr;
        int32_t m_iTrack = 0;
        bool m_bRTCP = false;
    };

    struct STrack {
        CStickyPtr<IPacketsReceiver> rtpPort;
        CStickyPtr<IPacketsReceiver> rtcpPort;
        CStickyPtr<IPacketsSender> reportSender;  // from rtcpPort
        int32_t iPeerPort = 0;
        uint32_t dwPackets = 0;
        uint32_t dwOctets = 0;
        bool bReported = false;
        bool bMediaReported = false;  // the report after the first RTP packets went out
        // Read without the lock by the callers of every packet: no report is due before this time
        // (monotonic microseconds), and whether the report after the first packets went out.
        std::atomic<int64_t> llQuietUntilUs{0};
        std::atomic<bool> bMediaReportedSeen{false};
        int64_t llLastReportUs = 0;
        uint32_t dwReportsSent = 0;
        uint32_t dwReceiverReports = 0;
        bool bHasBlock = false;
        rtcp::SReportBlock lastBlock;
        CPortParser parsers[2];  // [0] RTP port, [1] RTCP port
    };
    STrack* Track(int32_t iTrack);  // the entry of a track (its plain members under the lock)
    // Fills `*pReport` with the track's report (lock not held); `bFirstMedia` selects which rule
    // decides whether it is due.
    bool TakeReport(int32_t iTrack, bool bFirstMedia, uint32_t dwSSRC, int64_t llMediaUs, int32_t iClockRate,
                    int64_t llNowUs, std::vector<uint8_t>* pReport);

    CMutualExclusion m_mutex;
    STrack m_tracks[2];  // [0] audio (track 1), [1] video (track 2)
    std::string m_strCNAME;
    bool m_bMediaClockTied = false;
    int64_t m_llMediaMinusMonotonicUs = 0;  // media clock minus monotonic clock, microseconds
    // Unix wallclock minus monotonic clock, read again for each instant reports are made at (the
    // wallclock may be set meanwhile); m_llWallclockReadAtUs is that instant.
    int64_t m_llWallclockOffsetUs = 0;
    int64_t m_llWallclockReadAtUs = 0;
    bool m_bWallclockRead = false;
    uint32_t m_dwRefused = 0;
};
