#pragma once
#include <cstdint>
#include <string>

// The protocols one conversation of the relay server can speak, its transports and the states of its
// message readers. The numbers are fixed: they are logged, compared by the manager and chosen by the
// first byte of an accepted conversation.

// Connection format of a conversation (CMessagingConnectionContext::m_cfConnectionFormat).
enum EConnectionFormat : int32_t {
    cfUnknown = 0,             // not yet recognised
    cfXML = 1,                 // "<": one "qvx:Message" document per message
    cfBinary = 2,              // 0x01: binary frames
    cfRTMP = 3,                // 0x03
    cfHTTP = 4,                // any other first byte
    cfRTSP = 5,                // set by the HTTP reader on an RTSP request line
    cfWebRequest1 = 6,         // web request conversations
    cfGPHERO4 = 7,             // camera conversations of that kind
    cfTrackerUDP = 8,          // tracker datagrams
    cfTrackerTCP = 9,          // "*"
    cfMOHOC = 10,              // camera conversations of that kind
    cfWebSocket = 11,          // after an HTTP upgrade
    cfFCM = 12,                // over the push-notification client
    cfExternalMessaging = 13,  // messages handed in from outside a connection
    cfONVIF = 14,              // camera conversations of that kind
};

// Transport of a conversation (CMessagingConnectionContext::m_eTransport).
enum ETransport : int32_t {
    etAny = 0,
    etTCP = 1,
    etUDP = 2,
};

// States of the message readers (CMessagingConnectionContext::m_emrsReadState). The binary and
// tracker readers use further values of their own.
enum EMessageReadState : int32_t {
    mrsReset = 0,     // after a reset of the conversation
    mrsIdle = 1,      // looking for the start of the next message
    mrsHandling = 4,  // a complete message is being handled
    mrsReading = 5,   // reading up to the end of a message
};

// Link modes: what the start of a client conversation sends and whether the queue status is measured.
enum ELinkMode : int32_t {
    lmNone = 0,
    lmUDP = 1,            // conversation over datagrams
    lmTCPAny = 2,         // TCP conversation started with transport "Any"
    lmTCP = 3,            // TCP (also a conversation recognised as HTTP)
    lmPushMessaging = 4,  // conversation over the push-notification client
};

// The display name of a format ("QVX XML", "HTTP" …); null for a value outside the table.
const char16_t* GetConnectionFormatDisplayName(int32_t iFormat);
// The display name of a transport ("Any", "TCP", "UDP"); null for a value outside the table.
const char16_t* GetTransportDisplayName(int32_t iTransport);
// The name a conversation is logged under: for the messaging formats 1 and 2 "QVX " and the transport
// name ("QVX" alone for a transport outside the table), then " Packet Stream" when one carries the
// conversation; for every other format its display name in 8-bit text, empty outside the table.
std::string BuildConnectionFormatName(int32_t iFormat, int32_t iTransport, bool bPacketStream);
