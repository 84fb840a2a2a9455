#pragma once
#include <atomic>
#include <cstdint>

#include "foundation/MutualExclusion.h"
#include "foundation/SafeStreamBuffer.h"
#include "foundation/Sticky.h"
#include "sensors/WSDeviceParameters.h"
#include "sensors/WireFrame.h"

// One wireless sensor heard on the wire: its 16-bit network address, its parameter table and the queue
// of UART bytes it sent. Created by the sensor devices map for a new address (MakeSticky<CWSDevice>);
// shared by counted references, so a page that found the sensor keeps it alive after its removal.
class CWSDevice : public virtual ISticky {
  public:
    // The UART input queue holds this many bytes; what does not fit is dropped.
    static constexpr int32_t kUartQueueSize = 4096;

    // A sensor at `address`; the address is also stored in its parameter table.
    explicit CWSDevice(uint16_t address);
    ~CWSDevice() override;
    CWSDevice(const CWSDevice&) = delete;
    CWSDevice& operator=(const CWSDevice&) = delete;

    // Applies one wire frame addressed to this sensor and appends the table's change records to
    // `changes`. Only reports (command 3) are applied: index 13 carries UART bytes (queued, the table
    // untouched); any other index is stored as that parameter's value (index 20: a bundle; an empty
    // bundle ends the query cycle). Afterwards the sensor takes the address its table now holds.
    // `data` holds `header.Size` bytes. Called by the wire thread.
    void HandleReport(const SWireFrameHeader& header, const uint8_t* data, CWSParameterChanges& changes);

    // The sensor's address (its key in the devices map). Any thread.
    uint16_t GetAddress() const { return m_wAddress.load(); }
    // The parameter table, owned by the sensor; valid while the caller holds a reference.
    CWSDeviceParameters& GetParameters() { return m_parameters; }
    const CWSDeviceParameters& GetParameters() const { return m_parameters; }
    // The queue of UART bytes received from the sensor (a counted reference), or null before the first
    // ones arrived. Its reader is the UART input page.
    CStickyPtr<CSafeStreamBuffer> GetUartInputQueue() const;

  private:
    void QueueUartInput(const uint8_t* data, int32_t length);

    std::atomic<uint16_t> m_wAddress;
    CWSDeviceParameters m_parameters;
    mutable CMutualExclusion m_queueMutex;  // guards the queue pointer, not the queue
    CStickyPtr<CSafeStreamBuffer> m_pUartInputQueue;
};
