/*
 * Keeps a sensor's parameter values as immutable byte blocks in a map under one mutex. Writes
 * enter through Set, which has SetBundle unpack bundles recursively, and each plain value ends in
 * SetOne, where entries are added or replaced and their change records made. The typed getters
 * build on Get, which copies the shared pointer under the lock, so they decode the bytes after the
 * lock is released. The numeric getters treat a value of the wrong size like an absent one.
 */
#include "sensors/WSDeviceParameters.h"

#include "foundation/ByteOrder.h"
#include "foundation/TraceFrame.h"
#include "foundation/Utf8.h"
#include "sensors/WSParameterCatalog.h"

namespace {

// A bundle record inside a bundle is walked as a bundle again. Every level costs 2 bytes of a frame
// of at most 255, so real input never comes near this; it bounds the recursion for any caller.
constexpr int32_t kMaxBundleDepth = 128;

// An absent block gives empty text. A value without a NUL is taken whole, as the size check ends
// the scan.
std::string TextOf(const CWSParameterBlock& block) {
    if (!block) return {};
    const std::vector<uint8_t>& bytes = *block;
    size_t n = 0;
    while (n < bytes.size() && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

// `block` must not be null. Sizes are compared before bytes, so `bytes` is not read past `length`
// and two empty values are equal.
bool SameBytes(const CWSParameterBlock& block, int32_t length, const uint8_t* bytes) {
    if (static_cast<int32_t>(block->size()) != length) return false;
    for (int32_t i = 0; i < length; ++i) {
        if ((*block)[static_cast<size_t>(i)] != bytes[i]) return false;
    }
    return true;
}

}  // namespace

void CWSDeviceParameters::Set(uint32_t id, int32_t length, const uint8_t* bytes,
                              CWSParameterChanges& changes) {
    TRACE_FRAME("WSDP::Set");
    if (length < 0 || length > 255 || (length > 0 && bytes == nullptr)) return;
    // The bundle id itself never becomes an entry; only the records inside it do.
    if (id == wspBundle) {
        SetBundle(length, bytes, changes, 0);
        return;
    }
    SetOne(id, length, bytes, changes);
}

void CWSDeviceParameters::SetBundle(int32_t length, const uint8_t* bytes, CWSParameterChanges& changes,
                                    int32_t depth) {
    // Record layout: [0] value length m, [1] parameter id, [2 .. 2 + m) value.
    int32_t position = 0;
    // Example with the 7 bytes 2,3,0x34,0x12,1,12,4: at position 0 the record has m = 2, so id 3
    // gets 0x34,0x12 and the position moves to 4; there m = 1 just fits (7 - 4 - 2 = 1), id 12
    // gets 4 and the position reaches 7. A record with m = 0 stores an empty value and still
    // advances by 2, so the walk ends.
    while (position < length) {
        if (length - position < 2) break;  // not even a record head remains
        const int32_t m = bytes[position];
        if (m > length - position - 2) break;  // the record claims more than the bundle holds
        const uint32_t recordId = bytes[position + 1];
        const uint8_t* value = bytes + position + 2;
        if (recordId == wspBundle) {
            // A bundle nested too deeply is skipped as a whole; the walk goes on with the record
            // after it.
            if (depth + 1 < kMaxBundleDepth) SetBundle(m, value, changes, depth + 1);
        } else {
            SetOne(recordId, m, value, changes);
        }
        position += m + 2;
    }
}

void CWSDeviceParameters::SetOne(uint32_t id, int32_t length, const uint8_t* bytes,
                                 CWSParameterChanges& changes) {
    if (id == wspShortAddress && length == 2) m_wAddress.store(ReadUInt16LE(bytes));
    // The block is built before the lock is taken, which keeps the allocation and copy out of the
    // locked section.
    auto block = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);

    CMutualExclusionLock lock(m_mutex);
    auto found = m_values.find(id);
    if (found == m_values.end()) {
        m_values.emplace(id, block);
        if (id == wspHardwareIdentifier) m_bIdentifierStored.store(true);
        changes.push_back({id, nullptr, block});
        return;
    }
    // A first identifier takes the branch above and keeps what is already stored; only a differing
    // one resets the table. The removal records precede the new identifier's record, so replaying
    // them in order gives the new table. Within one bundle, records before the identifier go with
    // the old entries and later ones land in the fresh table.
    if (id == wspHardwareIdentifier && !SameBytes(found->second, length, bytes)) {
        // Another sensor answers at this address: nothing of the old table survives.
        for (const auto& [oldId, oldBlock] : m_values) changes.push_back({oldId, oldBlock, nullptr});
        m_values.clear();
        m_bMissingParameters.store(true);
        m_values.emplace(id, block);
        m_bIdentifierStored.store(true);
        changes.push_back({id, nullptr, block});
        return;
    }
    // The record takes its reference to the old block before the entry is overwritten.
    changes.push_back({id, found->second, block});
    found->second = block;
}

CWSParameterBlock CWSDeviceParameters::Get(uint32_t id) const {
    CMutualExclusionLock lock(m_mutex);
    auto found = m_values.find(id);
    return found == m_values.end() ? nullptr : found->second;
}

bool CWSDeviceParameters::HasValue(uint32_t id, size_t length, const uint8_t* bytes) const {
    const CWSParameterBlock block = Get(id);
    // The limit of 255 is checked before the cast, so a huge size_t cannot shrink into a matching
    // length.
    return block && length <= 255 && (length == 0 || bytes != nullptr) &&
           SameBytes(block, static_cast<int32_t>(length), bytes);
}

bool CWSDeviceParameters::GetString(uint32_t id, std::string& text) const {
    text = TextOf(Get(id));
    return !text.empty();
}

bool CWSDeviceParameters::GetWideString(uint32_t id, std::u16string& text) const {
    std::string narrow;
    if (!GetString(id, narrow)) {
        text.clear();
        return false;
    }
    // Bytes that are not UTF-8 at all give no text: such a value names nothing.
    text = UTF8ToWide(narrow);
    return !text.empty();
}

uint16_t CWSDeviceParameters::GetUInt16(uint32_t id, uint16_t defaultValue) const {
    const CWSParameterBlock block = Get(id);
    if (!block || block->size() != 2) return defaultValue;
    return ReadUInt16LE(block->data());
}

bool CWSDeviceParameters::GetByte(uint32_t id, uint8_t& value) const {
    const CWSParameterBlock block = Get(id);
    if (!block || block->size() != 1) return false;
    value = (*block)[0];
    return true;
}

bool CWSDeviceParameters::GetAccelerometerPortName(std::u16string& name) const {
    // On failure GetWideString has already cleared `name`, so no earlier text is left in it.
    if (!GetWideString(wspDeviceName, name)) return false;
    name += u"-Accelerometer";
    return true;
}

bool CWSDeviceParameters::GetLowSignalPortName(std::u16string& name) const {
    if (!GetWideString(wspDeviceName, name)) return false;
    name += u"-Low-Signal";
    return true;
}

bool CWSDeviceParameters::IsLowSignal() const {
    uint8_t measured = 0;
    uint8_t minimal = 0;
    if (!GetByte(wspSignalStrength, measured) || !GetByte(wspMinimalSignal, minimal)) return false;
    // The casts matter when the signs differ: measured 0xB0 is -80 and minimal 0x05 is 5, so the
    // signal is low, while as unsigned bytes 176 < 5 would be false.
    return static_cast<int8_t>(measured) < static_cast<int8_t>(minimal);
}

int32_t CWSDeviceParameters::GetPresenceTimeout() const {
    const CWSParameterBlock block = Get(wspPresenceFrequency);
    if (!block || block->size() != 2) return 5;
    const int32_t frequency = ReadUInt16LE(block->data());
    // For example, 60 gives 55 and 6 gives 1, while 5 or less gives 5, so the result is never
    // below 1.
    return frequency >= 6 ? frequency - 5 : 5;
}

int32_t CWSDeviceParameters::CollectMissingIds(uint8_t* buffer) const {
    CMutualExclusionLock lock(m_mutex);
    int32_t count = 0;
    for (uint8_t id : g_WSExpectedIds) {
        // Checked before each write, so `buffer` cannot overrun. An entry with an empty value
        // counts as present.
        if (count >= kWSMaxMissingIdsPerQuery) break;
        if (m_values.find(id) == m_values.end()) buffer[count++] = id;
    }
    return count;
}

void CWSDeviceParameters::ReportAllRemoved(CWSParameterChanges& changes) const {
    CMutualExclusionLock lock(m_mutex);
    for (const auto& [id, block] : m_values) changes.push_back({id, block, nullptr});
}

void CWSDeviceParameters::Clear() {
    CMutualExclusionLock lock(m_mutex);
    m_values.clear();
    m_bMissingParameters.store(true);
}
