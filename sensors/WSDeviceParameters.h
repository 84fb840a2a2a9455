#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/MutualExclusion.h"

// A stored parameter value: the bytes exactly as they came from the wire (0 to 255 of them). Blocks
// are immutable and shared: a reader that holds one keeps it valid however the table changes meanwhile.
using CWSParameterBlock = std::shared_ptr<const std::vector<uint8_t>>;

// One change of the table: the previous block (null when the id was new) and the new one (null when
// the entry was removed). A record is made for every stored value, also when it equals the old one.
struct SWSParameterChange {
    uint32_t Id = 0;
    CWSParameterBlock Old;
    CWSParameterBlock New;
};
using CWSParameterChanges = std::vector<SWSParameterChange>;

// The parameter table of one sensor: parameter id -> value, the query-cycle flags and the address the
// sensor last reported. Every operation takes the table's mutex (no time-out) and calls nothing out
// while holding it; any thread.
class CWSDeviceParameters {
  public:
    CWSDeviceParameters() = default;
    CWSDeviceParameters(const CWSDeviceParameters&) = delete;
    CWSDeviceParameters& operator=(const CWSDeviceParameters&) = delete;

    // Stores `length` bytes of `bytes` as the value of `id` and appends the change records to
    // `changes`. Id 20 is a bundle: its bytes are records {length n, id, n value bytes}, each stored
    // in turn; a record that would end beyond the bundle ends the walk and is dropped with everything
    // after it. A new value of id 14 (hardware identifier) that differs from the stored one means a
    // different sensor: every entry is reported removed, the table emptied and the query cycle
    // restarted. A length outside 0..255 (or bytes missing) stores nothing.
    void Set(uint32_t id, int32_t length, const uint8_t* bytes, CWSParameterChanges& changes);

    // The block of `id`, or null when absent.
    CWSParameterBlock Get(uint32_t id) const;
    // True when `id` is stored with exactly `length` bytes equal to `bytes`.
    bool HasValue(uint32_t id, size_t length, const uint8_t* bytes) const;
    // The value as narrow text cut at its first NUL byte. False (and empty text) when absent or empty.
    bool GetString(uint32_t id, std::string& text) const;
    // GetString converted from UTF-8 to wide text. False when absent, empty, or empty once converted.
    bool GetWideString(uint32_t id, std::u16string& text) const;
    // The little-endian value when stored with exactly 2 bytes, else `defaultValue`.
    uint16_t GetUInt16(uint32_t id, uint16_t defaultValue) const;
    // True and the byte when stored with exactly 1 byte.
    bool GetByte(uint32_t id, uint8_t& value) const;

    // The device name (parameter 15) followed by "-Accelerometer"; false when there is no name.
    bool GetAccelerometerPortName(std::u16string& name) const;
    // The device name followed by "-Low-Signal"; false when there is no name.
    bool GetLowSignalPortName(std::u16string& name) const;
    // True when parameters 41 and 42 both have 1 byte and the measured signal (41) is below the
    // minimal one (42), compared as signed bytes.
    bool IsLowSignal() const;
    // Seconds between signal queries: parameter 5 minus 5 when it has 2 bytes and is 6 or more, else 5.
    int32_t GetPresenceTimeout() const;

    // Writes into `buffer` (room for kWSMaxMissingIdsPerQuery) the expected ids that have no entry, in
    // the order of the expected list, at most kWSMaxMissingIdsPerQuery. Returns how many.
    int32_t CollectMissingIds(uint8_t* buffer) const;
    // Appends {id, value, null} for every entry in ascending id order. The table keeps its entries.
    void ReportAllRemoved(CWSParameterChanges& changes) const;
    // Empties the table and sets the missing-parameters flag.
    void Clear();

    bool HasMissingParameters() const { return m_bMissingParameters.load(); }
    void SetMissingParameters(bool value) { m_bMissingParameters.store(value); }
    bool IsIdentifierStored() const { return m_bIdentifierStored.load(); }
    void SetIdentifierStored(bool value) { m_bIdentifierStored.store(value); }
    // The value of the last parameter 3 that arrived with 2 bytes (or the address given by SetAddress).
    uint16_t GetAddress() const { return m_wAddress.load(); }
    void SetAddress(uint16_t address) { m_wAddress.store(address); }

  private:
    void SetOne(uint32_t id, int32_t length, const uint8_t* bytes, CWSParameterChanges& changes);
    void SetBundle(int32_t length, const uint8_t* bytes, CWSParameterChanges& changes, int32_t depth);

    mutable CMutualExclusion m_mutex;
    std::map<uint32_t, CWSParameterBlock> m_values;
    std::atomic<bool> m_bMissingParameters{true};
    std::atomic<bool> m_bIdentifierStored{false};
    std::atomic<uint16_t> m_wAddress{0};
};
