#pragma once
#include <cstdint>

struct SBinaryPacketFields;

// The checksum of a file block's payload (types bptNodeFileBlock and bptDeviceFileBlock): zlib's
// CRC-32 with initial value 0. Thread-safe.
uint32_t ComputeFileBlockCRC(const uint8_t* pData, uint32_t length);

// True when `packet` is a file block whose CRC field matches its payload; a receiver drops a block
// for which this is false. False for every other type.
bool HasValidFileBlockCRC(const SBinaryPacketFields& packet);
