#pragma once
// What a player of the player benchmarks does with the bytes it receives: parses its protocol's
// framing down to the video frames (HTTP chunks and FLV tags, RTMP chunks, or RTSP interleaved RTP
// packets), and the AAC frames where the stream has them (FLV and RTMP), and checks the frame number
// each frame carries in its last 4 bytes (NumberedFrame): frames of a track must come one after the
// other, without a gap, from the player's first frame on. Also the RTSP
// player's start (DESCRIBE, SETUP over TCP, PLAY), and the numbered frames themselves. One parser per
// player; not thread-safe.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/LoopbackClient.h"
#include "bench/RelayPlayersSupport.h"

namespace players {

inline uint32_t ReadBE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The stream's frame `number`: a key frame (with its parameter sets) each second, else a delta
// frame; its last 4 bytes are the number, 7 bits a byte (most significant first) with each byte's top
// bit set. No byte is zero: an RTSP server cuts the Annex B frame into NAL units at start codes and
// drops the zero bytes that end one, which a plain big-endian number (00 00 01 xx, 00 00 00 xx) would
// lose or split.
inline std::string NumberedFrame(uint32_t number) {
    std::string frame = number % kFramesPerSecond == 0 ? KeyFrame() : DeltaFrame();
    for (int i = 0; i < 4; ++i)
        frame[frame.size() - 4 + i] = static_cast<char>(0x80 | ((number >> (21 - 7 * i)) & 0x7F));
    return frame;
}

// The number of a frame whose last 4 bytes are at `p` (NumberedFrame).
inline uint32_t FrameNumberAt(const uint8_t* p) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) number = (number << 7) | (p[i] & 0x7Fu);
    return number;
}

// Frame `number`'s time stamp in microseconds (the stream starts at 1 s).
inline uint64_t FrameTimeUs(uint32_t number) {
    return 1'000'000ull + uint64_t(number) * (1'000'000 / kFramesPerSecond);
}

// The stream's audio frame `number`: an ADTS header (AAC-LC, 44.1 kHz, mono, no CRC) and
// kAudioFrameBytes raw bytes whose last 4 are the number as NumberedFrame writes it.
inline std::string NumberedAudioFrame(uint32_t number) {
    constexpr uint32_t kLength = 7 + kAudioFrameBytes;  // the ADTS frame length counts its header
    std::string frame(kLength, '\x21');
    const uint8_t header[7] = {0xFF,
                               0xF1,
                               0x50,
                               static_cast<uint8_t>(0x40 | ((kLength >> 11) & 0x03)),
                               static_cast<uint8_t>(kLength >> 3),
                               static_cast<uint8_t>(((kLength & 7) << 5) | 0x1F),
                               0xFC};
    std::memcpy(frame.data(), header, sizeof header);
    for (int i = 0; i < 4; ++i)
        frame[frame.size() - 4 + i] = static_cast<char>(0x80 | ((number >> (21 - 7 * i)) & 0x7F));
    return frame;
}

// Audio frame `number`'s time stamp in microseconds (from 1 s, as the video).
inline uint64_t AudioFrameTimeUs(uint32_t number) {
    return 1'000'000ull + uint64_t(number) * kAudioSamplesPerFrame * 1'000'000 / kAudioSampleRate;
}

// Video frame `number` (NumberedFrame) given to `server`'s live distribution, as the client stream
// that feeds nginx takes it.
inline void SendNumberedLiveFrame(Server& server, uint32_t number) {
    const std::string data = NumberedFrame(number);
    SLiveMediaFrame frame;
    frame.m_bVideo = true;
    frame.m_llTimeUs = static_cast<int64_t>(FrameTimeUs(number));
    frame.m_dwFlags = number % kFramesPerSecond == 0 ? 0x1B : 0x03;
    frame.m_pData = reinterpret_cast<const uint8_t*>(data.data());
    frame.m_dwLength = static_cast<uint32_t>(data.size());
    server.manager->DistributeLiveFrame(SMediaStreamKey{static_cast<int32_t>(kDevice), 1, 0}, frame,
                                        kAVCRecord, sizeof(kAVCRecord));
}

// Audio frame `number` (NumberedAudioFrame) given to `server`'s live distribution likewise.
inline void SendNumberedLiveAudioFrame(Server& server, uint32_t number) {
    const std::string data = NumberedAudioFrame(number);
    SLiveMediaFrame frame;
    frame.m_bVideo = false;
    frame.m_llTimeUs = static_cast<int64_t>(AudioFrameTimeUs(number));
    frame.m_dwFlags = 0x03;
    frame.m_pData = reinterpret_cast<const uint8_t*>(data.data());
    frame.m_dwLength = static_cast<uint32_t>(data.size());
    server.manager->DistributeLiveFrame(SMediaStreamKey{static_cast<int32_t>(kDevice), 2, 0}, frame,
                                        kAACConfig, sizeof(kAACConfig));
}

// What one player has seen of the frame numbers.
struct SFrames {
    int64_t first = -1;
    int64_t last = -1;
    uint64_t count = 0;
    uint64_t gaps = 0;  // a frame that was not the one after the last
    void See(uint32_t number) {
        if (last >= 0 && int64_t(number) != last + 1) ++gaps;
        if (first < 0) first = number;
        last = number;
        ++count;
    }
};

// An HTTP-FLV player's stream: the reply head, then HTTP chunks holding the FLV header and tags.
// Video frames go to `frames`; AAC frames (not their configuration) to `audio` when given.
class CHTTPFLVParser {
  public:
    void Feed(const uint8_t* p, size_t n, SFrames& frames, SFrames* audio = nullptr) {
        m_in.append(reinterpret_cast<const char*>(p), n);
        size_t at = 0;
        if (!m_bHead) {
            const size_t end = m_in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            at = end + 4;
            m_bHead = true;
        }
        for (;;) {
            if (m_chunkLeft == 0) {
                while (m_in.compare(at, 2, "\r\n") == 0) at += 2;
                const size_t line = m_in.find("\r\n", at);
                if (line == std::string::npos) break;
                m_chunkLeft = std::strtoul(m_in.substr(at, line - at).c_str(), nullptr, 16);
                at = line + 2;
                if (m_chunkLeft == 0) continue;
            }
            const size_t take = std::min(m_chunkLeft, m_in.size() - at);
            if (take == 0) break;
            m_flv.append(m_in, at, take);
            at += take;
            m_chunkLeft -= take;
        }
        m_in.erase(0, at);  // at most a chunk line and a part of a chunk stay
        size_t tag = 0;
        if (!m_bFLVHeader) {
            if (m_flv.size() < 13) return;
            tag = 13;
            m_bFLVHeader = true;
        }
        while (m_flv.size() - tag >= 11) {
            const uint8_t* h = reinterpret_cast<const uint8_t*>(m_flv.data()) + tag;
            const uint32_t size = ReadBE(h + 1, 3);
            if (m_flv.size() - tag < 11 + size + 4) break;
            if (h[0] == 9 && size >= 9 && h[12] == 1) frames.See(FrameNumberAt(h + 11 + size - 4));
            if (h[0] == 8 && audio != nullptr && size >= 6 && h[12] == 1)
                audio->See(FrameNumberAt(h + 11 + size - 4));
            tag += 11 + size + 4;
        }
        m_flv.erase(0, tag);
    }

  private:
    std::string m_in, m_flv;
    size_t m_chunkLeft = 0;
    bool m_bHead = false;
    bool m_bFLVHeader = false;
};

// An RTMP player's stream after the handshake: chunks of any format, Set Chunk Size followed. Video
// frames go to `frames`; AAC frames (not their configuration) to `audio` when given.
class CRTMPParser {
  public:
    void Feed(const uint8_t* p, size_t n, SFrames& frames, SFrames* audio = nullptr) {
        m_in.append(reinterpret_cast<const char*>(p), n);
        size_t at = 0;
        for (;;) {
            const size_t start = at;
            if (!Chunk(at, frames, audio)) {
                at = start;
                break;
            }
        }
        m_in.erase(0, at);
    }

  private:
    struct SStream {
        uint32_t length = 0;
        uint8_t type = 0;
        bool bExtended = false;
        std::string body;
    };

    // One chunk at `at`; false (nothing consumed) when it is not whole yet.
    bool Chunk(size_t& at, SFrames& frames, SFrames* audio) {
        const auto* d = reinterpret_cast<const uint8_t*>(m_in.data());
        const size_t size = m_in.size();
        if (at >= size) return false;
        const int fmt = d[at] >> 6;
        uint32_t csid = d[at] & 0x3F;
        size_t p = at + 1;
        if (csid == 0) {
            if (p + 1 > size) return false;
            csid = 64 + d[p];
            p += 1;
        } else if (csid == 1) {
            if (p + 2 > size) return false;
            csid = 64 + d[p] + 256u * d[p + 1];
            p += 2;
        }
        SStream& s = m_streams[csid];
        const size_t headerLength = fmt == 0 ? 11 : fmt == 1 ? 7 : fmt == 2 ? 3 : 0;
        if (p + headerLength > size) return false;
        uint32_t length = s.length;
        uint8_t type = s.type;
        bool bExtended = s.bExtended;
        if (fmt <= 2) bExtended = ReadBE(d + p, 3) == 0xFFFFFF;
        if (fmt <= 1) {
            length = ReadBE(d + p + 3, 3);
            type = d[p + 6];
        }
        p += headerLength;
        if (bExtended) p += 4;
        if (p > size) return false;
        const size_t have = s.body.size();
        const size_t take = std::min<size_t>(m_chunkSize, length > have ? length - have : 0);
        if (p + take > size) return false;
        s.length = length;
        s.type = type;
        s.bExtended = bExtended;
        s.body.append(m_in, p, take);
        at = p + take;
        if (s.body.size() >= s.length) {
            const auto* b = reinterpret_cast<const uint8_t*>(s.body.data());
            if (s.type == 1 && s.body.size() >= 4) m_chunkSize = ReadBE(b, 4) & 0x7FFFFFFF;
            if (s.type == 9 && s.body.size() >= 9 && b[1] == 1) frames.See(FrameNumberAt(b + s.body.size() - 4));
            if (s.type == 8 && audio != nullptr && s.body.size() >= 6 && b[1] == 1)
                audio->See(FrameNumberAt(b + s.body.size() - 4));
            s.body.clear();
        }
        return true;
    }

    std::string m_in;
    std::map<uint32_t, SStream> m_streams;
    uint32_t m_chunkSize = 128;
};

// An RTSP player's stream after PLAY: "$", channel, 16-bit length, then an RTP packet (RTSP
// messages between them are skipped). A video packet with the marker bit ends its frame (a single
// NAL unit or the last FU-A fragment), so its payload ends with the frame's number.
class CRTSPParser {
  public:
    explicit CRTSPParser(uint8_t videoChannel = 0) : m_videoChannel(videoChannel) {}

    void Feed(const uint8_t* p, size_t n, SFrames& frames) {
        m_in.append(reinterpret_cast<const char*>(p), n);
        size_t at = 0;
        while (at < m_in.size()) {
            const auto* d = reinterpret_cast<const uint8_t*>(m_in.data()) + at;
            const size_t left = m_in.size() - at;
            if (d[0] != '$') {  // an RTSP message: up to its blank line (no body expected here)
                const size_t end = m_in.find("\r\n\r\n", at);
                if (end == std::string::npos) break;
                at = end + 4;
                continue;
            }
            if (left < 4) break;
            const size_t length = ReadBE(d + 2, 2);
            if (left < 4 + length) break;
            if (d[1] == m_videoChannel && length >= 12) Packet(d + 4, length, frames);
            at += 4 + length;
        }
        m_in.erase(0, at);
    }

  private:
    static void Packet(const uint8_t* rtp, size_t length, SFrames& frames) {
        const bool bMarker = (rtp[1] & 0x80) != 0;
        size_t header = 12 + 4 * size_t(rtp[0] & 0x0F);
        if ((rtp[0] & 0x10) != 0 && length >= header + 4)
            header += 4 + 4 * size_t(ReadBE(rtp + header + 2, 2));
        if (!bMarker || length < header + 4) return;
        frames.See(FrameNumberAt(rtp + length - 4));
    }

    std::string m_in;
    uint8_t m_videoChannel;
};

// Reads one RTSP answer (head and a Content-Length body) from the blocking `fd`; "" on failure.
inline std::string ReadRTSPAnswer(int fd) {
    std::string in;
    char c[4096];
    for (;;) {
        const size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t at = in.find("Content-Length: ");
            const size_t body =
                at != std::string::npos && at < head ? std::strtoul(in.c_str() + at + 16, nullptr, 10) : 0;
            if (in.size() >= head + 4 + body) return in;
        }
        const ssize_t got = ::recv(fd, c, sizeof c, 0);
        if (got <= 0) return "";
        in.append(c, size_t(got));
    }
}

// Connects an RTSP player of `url` (rtsp://127.0.0.1:`port`/...) and plays it over TCP: DESCRIBE,
// a SETUP of the video track (its control from the SDP) interleaved on channels 0-1, PLAY. Returns
// the blocking socket (the caller closes it), or -1. The server answers DESCRIBE once it knows the
// stream's headers, so each step may wait (at most 10 s).
inline int ConnectRTSPPlayer(uint16_t port, const std::string& url) {
    const int fd = bench::ConnectLoopback(port);
    if (fd < 0) return -1;
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    const auto fail = [fd] {
        ::close(fd);
        return -1;
    };
    if (!bench::SendAll(fd, "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n"))
        return fail();
    const std::string sdp = ReadRTSPAnswer(fd);
    if (sdp.compare(0, 15, "RTSP/1.0 200 OK") != 0) return fail();
    // The video track's control: the first "a=control:" after "m=video".
    const size_t video = sdp.find("m=video");
    const size_t control = video == std::string::npos ? video : sdp.find("a=control:", video);
    if (control == std::string::npos) return fail();
    const std::string track = sdp.substr(control + 10, sdp.find("\r\n", control) - control - 10);
    const std::string trackURL = track.compare(0, 7, "rtsp://") == 0 ? track : url + "/" + track;
    if (!bench::SendAll(fd,
                        "SETUP " + trackURL +
                            " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"))
        return fail();
    const std::string setup = ReadRTSPAnswer(fd);
    const size_t session = setup.find("Session: ");
    if (setup.compare(0, 15, "RTSP/1.0 200 OK") != 0 || session == std::string::npos) return fail();
    const std::string id = setup.substr(session + 9, setup.find_first_of(";\r", session) - session - 9);
    if (!bench::SendAll(fd, "PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + id + "\r\n\r\n"))
        return fail();
    // The PLAY answer is read by the player's parser with the media that follows it.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
    return fd;
}

// A reading thread's loop over the epoll set `ep`, to which players are added while it runs (each
// event's data.ptr is its Player, which stays alive until the loop ends): as ReadPlayers, for players
// that are read from the moment they have started, as a real player reads, rather than once all have.
template <class Player, class Feed, class Closed>
void ReadAddedPlayers(int ep, const std::atomic<bool>& stop, Feed feed, Closed closed) {
    std::vector<uint8_t> buffer(1 << 16);
    std::vector<epoll_event> events(512);
    while (!stop.load()) {
        const int count = ::epoll_wait(ep, events.data(), int(events.size()), 50);
        for (int e = 0; e < count; ++e) {
            Player& p = *static_cast<Player*>(events[e].data.ptr);
            const ssize_t got = ::recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                feed(p, buffer.data(), size_t(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed(p);
                ::epoll_ctl(ep, EPOLL_CTL_DEL, p.fd, nullptr);
            }
        }
    }
}

// One reading thread's share of the players: every `step`-th from `first` (each has `fd`), read with
// epoll until `stop`; what a player's socket gives goes to `feed(player, bytes, count)`, its end or
// failure to `closed(player)` (once).
template <class Player, class Feed, class Closed>
void ReadPlayers(const std::vector<std::unique_ptr<Player>>& players, size_t first, size_t step,
                 const std::atomic<bool>& stop, Feed feed, Closed closed) {
    const int ep = ::epoll_create1(0);
    for (size_t i = first; i < players.size(); i += step) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = players[i].get();
        ::epoll_ctl(ep, EPOLL_CTL_ADD, players[i]->fd, &event);
    }
    ReadAddedPlayers<Player>(ep, stop, feed, closed);
    ::close(ep);
}

}  // namespace players
