#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/RTMPChunkHeader.h"

// The RTMP messages this system writes: the control messages, the AMF0 command and data messages of
// the server side (answers to a player) and of the client side (a publisher pushing to an outside
// server), and the cutting of any message into chunks. Pure functions over byte vectors: the
// conversation sends what they build. Thread-safe (no shared state).

// Message type ids.
constexpr uint8_t kRTMPTypeSetChunkSize = 1;
constexpr uint8_t kRTMPTypeAcknowledgement = 3;
constexpr uint8_t kRTMPTypeUserControl = 4;
constexpr uint8_t kRTMPTypeWindowAcknowledgementSize = 5;
constexpr uint8_t kRTMPTypeSetPeerBandwidth = 6;
constexpr uint8_t kRTMPTypeAudio = 8;
constexpr uint8_t kRTMPTypeVideo = 9;
constexpr uint8_t kRTMPTypeDataAMF0 = 18;
constexpr uint8_t kRTMPTypeCommandAMF0 = 20;

// Chunk streams this side writes on.
constexpr uint32_t kRTMPChunkStreamControl = 2;
constexpr uint32_t kRTMPChunkStreamCommand = 3;
constexpr uint32_t kRTMPChunkStreamData = 4;  // data messages and video
constexpr uint32_t kRTMPChunkStreamVideo = 4;
constexpr uint32_t kRTMPChunkStreamAudio = 5;

constexpr uint32_t kRTMPWindowAcknowledgementSize = 1'250'000;  // bytes
constexpr uint32_t kRTMPPlayChunkSize = 1'048'576;              // chunk size set when a play starts
// Capacities of the encoded command bodies (a body that does not fit is not encoded).
constexpr int32_t kRTMPResultBodyCapacity = 200;
constexpr int32_t kRTMPOnBWDoneBodyCapacity = 300;
constexpr int32_t kRTMPStatusBodyCapacity = 500;
constexpr int32_t kRTMPConnectResultBodyCapacity = 1000;
constexpr int32_t kRTMPDataBodyCapacity = 100;
constexpr int32_t kRTMPClientConnectBodyCapacity = 1000;

using RTMPBytes = std::vector<uint8_t>;

// Appends one message to `out`: `header` (its message length must equal `iLength`), the body cut into
// chunks of `iChunkSize` bytes with a format 3 continuation header before each further chunk. False,
// `out` unchanged, when the header cannot be written, the lengths differ or the chunk size is below 1.
bool AppendRTMPMessage(RTMPBytes& out, const SRTMPChunkHeader& header, const uint8_t* pBody, uint32_t iLength,
                       int32_t iChunkSize);

// Control message bodies (sent on chunk stream 2, message stream 0).
RTMPBytes BuildRTMPUInt32Body(uint32_t dwValue);  // Set Chunk Size, Window Acknowledgement Size, Ack
RTMPBytes BuildRTMPSetPeerBandwidthBody();        // 1250000, limit type 2 (dynamic)
// User control event `wEvent` (0 Stream Begin, 32 buffer ready) for `dwStreamID`.
RTMPBytes BuildRTMPUserControlBody(uint16_t wEvent, uint32_t dwStreamID);

// AMF0 command bodies of the server side. Each returns false, `*pBody` empty, when the values do not
// fit the capacity named above.
// "_result" 1 {fmsVer, capabilities, mode} {level, code, description, objectEncoding, data}.
bool BuildRTMPConnectResult(RTMPBytes* pBody);
// "_result" transaction null null.
bool BuildRTMPResultNull(double dTransactionID, RTMPBytes* pBody);
// "_result" transaction null stream id.
bool BuildRTMPCreateStreamResult(double dTransactionID, double dStreamID, RTMPBytes* pBody);
// "onBWDone" 0 null.
bool BuildRTMPOnBWDone(RTMPBytes* pBody);
// "publish" 0 null name type.
bool BuildRTMPPublish(std::string_view name, std::string_view type, RTMPBytes* pBody);
// "onFCSubscribe" 0 null {code "NetStream.Play.Start", context undefined, description}.
bool BuildRTMPOnFCSubscribe(std::string_view description, RTMPBytes* pBody);
// "onStatus" 0 null {level "status", code, description, details, clientid}.
bool BuildRTMPOnStatus(std::string_view details, std::string_view code, std::string_view description,
                       uint32_t dwClientID, RTMPBytes* pBody);
// "onStatus" 0 null {level "error", code, description, details, clientid}: a play refused (players
// end the play on it). `details` is cut to its first 200 bytes, so that any name gives a body.
bool BuildRTMPPlayError(std::string_view details, std::string_view code, std::string_view description,
                        uint32_t dwClientID, RTMPBytes* pBody);
// onStatus "NetStream.Play.Reset" "Playing and resetting.".
bool BuildRTMPPlayReset(std::string_view details, uint32_t dwClientID, RTMPBytes* pBody);
// "onStatus" 0 null {level, code "NetStream.Play.Start", description "Starting to stream", clientid,
// isFastPlay false, timecodeOffset}.
bool BuildRTMPPlayStart(uint32_t dwClientID, uint64_t qwTimecodeOffset, RTMPBytes* pBody);
// Command messages (type 20) like every other status: "|RtmpSampleAccess" 0 null false false;
// "onStatus" 0 null {level "status", code "NetStream.Data.Start"}. As data messages (type 18) players
// such as ffmpeg take them for a stream of data of their own.
bool BuildRTMPSampleAccess(RTMPBytes* pBody);
bool BuildRTMPDataStart(RTMPBytes* pBody);

// AMF0 command bodies of the client side (a publisher).
// "connect" 1 {app, type "nonprivate", flashVer, tcUrl}.
bool BuildRTMPClientConnect(std::string_view app, std::string_view tcUrl, RTMPBytes* pBody);
// "releaseStream" / "FCPublish" transaction null name; "createStream" transaction null.
bool BuildRTMPNameCommand(std::string_view command, double dTransactionID, std::string_view name,
                          RTMPBytes* pBody);
bool BuildRTMPCreateStream(double dTransactionID, RTMPBytes* pBody);
