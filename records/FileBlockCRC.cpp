/*
 * Computes zlib's CRC-32 over a file block's payload and compares it with the checksum the packet
 * carries.
 */
#include "records/FileBlockCRC.h"

#include <zlib.h>

#include "records/BinaryPacketFields.h"

uint32_t ComputeFileBlockCRC(const uint8_t* pData, uint32_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes lengths as uInt; feed in slices so any 32-bit length works.
    while (length > 0 && pData) {
        // A slice is at most 1 GiB, so length 0xFFFFFFFF takes four passes, the last one byte
        // short of full.
        const uInt slice = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
        crc = crc32(crc, pData, slice);
        pData += slice;
        length -= slice;
    }
    return static_cast<uint32_t>(crc);
}

bool HasValidFileBlockCRC(const SBinaryPacketFields& packet) {
    if (packet.m_bptPacketType != bptNodeFileBlock && packet.m_bptPacketType != bptDeviceFileBlock) return false;
    return ComputeFileBlockCRC(packet.m_pPayloadPtr, packet.m_iPayloadLength) == packet.CRC;
}
