/*
 * Turns a packet status number into display text by a range-checked table lookup.
 */
#include "records/BinaryPacketTypes.h"

const char* GetBinaryPacketStatusName(uint32_t status) {
    static const char* const kNames[] = {"Avail", "Lock", "Send Res.", "Send Once", "Reserved"};
    return status < sizeof(kNames) / sizeof(kNames[0]) ? kNames[status] : "?";
}
