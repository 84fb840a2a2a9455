#pragma once
#include <cstdint>

#include "foundation/Sticky.h"

// What the media streams need of the relay server core and of a connection context, in the terms of
// the layers below (records, foundation). The relay server core and its connection contexts implement
// these; tests use doubles. Only forward declarations of media types appear here, so the interfaces can
// move next to their implementers unchanged.

class CMediaStream;
class IDataTransportHandler;
class IScheduler;
class IXMLAble;
struct SBinaryPacketFields;
struct SMediaPacketInfo;
struct SMediaStreamStatistics;

// Identifies one media channel of one device: device id, channel type (1 video, 2 audio, 13 serial
// port, ...) and channel index. Ordered by device, then type, then index.
struct SMediaStreamKey {
    int32_t DeviceID = 0;
    int32_t ChannelType = 0;
    int32_t ChannelIndex = 0;

    friend auto operator<=>(const SMediaStreamKey&, const SMediaStreamKey&) = default;
};

// A connection context as the media streams use it: the connection a media packet came from, to which
// resend requests go, or a device's default connection, to which streaming commands go. A stream calls
// these only without its own lock held: the connection's locks come first in the lock order.
class IMediaConnection : public virtual ISticky {
  public:
    // Whether the context is still open (its validity flag). Any thread.
    virtual bool IsContextOpen() = 0;
    // True when the context's packets travel as plain datagrams: it has a datagram packet sender and
    // no numbered packet stream (lost datagrams are gone unless asked for again).
    virtual bool DeliversPlainDatagrams() = 0;
    // False unless the context can take more bulk data now (file transfer enabled and output room).
    virtual bool CanSendFileData() = 0;
    // Sends `pPacket` now. True when the whole packet was taken: `pHandler` is then called once when it
    // has been transmitted (possibly before this returns). False when nothing was taken: the handler is
    // not called and the packet stays the caller's.
    virtual bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) = 0;
    // Sends an XML-serialisable record on the connection (`format`: the context's format word, 0 for
    // its default). False when it could not be queued.
    virtual bool SendXMLMessage(IXMLAble& record, int32_t format) = 0;
};

// The relay server core as the media streams use it. Every operation may be called from any thread,
// with the calling stream's lock held (the core must not take a streams-map lock from them).
class IMediaRelayCore : public virtual ISticky {
  public:
    // The codec numbers of elementary streams 0 and 1 of the channel (video channels give both codecs
    // of the channel, audio channels the audio codec twice). False, outputs untouched, when unknown.
    virtual bool GetCodec(const SMediaStreamKey& key, int32_t* pCodec0, int32_t* pCodec1) = 0;
    // Expected packets per second of the channel, from the device configuration; 0 when unknown.
    virtual int32_t EstimatePacketRate(const SMediaStreamKey& key) = 0;
    // The number of channels the device has; 0 when unknown.
    virtual int32_t GetNumberOfDeviceChannels(int32_t deviceID) = 0;
    // The scheduler for network work (not counted: the caller adds its own reference); null when none.
    virtual IScheduler* GetTaskScheduler() = 0;

    // Hands one media packet of `pStream` to its viewers. `info` was read from `pPacket`; both are
    // valid during the call only. Always called with the stream's lock held (with or without a packet
    // store), so it must not wait for a lock that is held while a stream is called (a connection's
    // conversation lock, the streams map): it only queues output.
    virtual void DistributeStreamRelatedDeviceMedia(CMediaStream* pStream, const SMediaPacketInfo& info,
                                                    SBinaryPacketFields* pPacket,
                                                    SMediaStreamStatistics& statistics) = 0;
    // Adds to the server-wide media counters: indexes given up, and which drop rule gave them up.
    virtual void AccumulateMediaCounters(uint32_t dwSkipped, bool bLongDelay, bool bLongQueue,
                                         bool bManyPackets) = 0;

    // Keeps `pPacket` in the reserved map under (device id, channel type and index, time). False when
    // it refuses (duplicate key, wrong packet state): the packet then goes back to the pool after its
    // send, and the caller must not keep referring to it.
    virtual bool StoreDeviceMediaPacketInReservedMap(SBinaryPacketFields* pPacket) = 0;
    // Releases the reserved packet of those fields back to the pool (nothing when none is kept).
    virtual void FreeDeviceMediaPacketFromReservedMap(const SMediaPacketInfo& info) = 0;
    // A free pool packet of `type`, status Lock; null when none can be had.
    virtual SBinaryPacketFields* AllocateBinaryPacket(uint32_t type) = 0;
};

// The device channels as the streams map uses them: a device's default connection.
class IMediaDeviceChannels {
  public:
    // The counted default connection of `deviceID`'s channel, or null (no channel, or no connection).
    // The caller releases the reference.
    virtual IMediaConnection* GetDefaultConnection(int32_t deviceID) = 0;

  protected:
    virtual ~IMediaDeviceChannels() = default;
};
