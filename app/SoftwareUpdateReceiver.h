#pragma once
#include <cstdint>
#include <string>

#include "foundation/MemBlock.h"
#include "foundation/MutualExclusion.h"
#include "foundation/Sticky.h"
#include "foundation/XMLLogger.h"
#include "sensors/upgrade/ApplicationUpgrade.h"
#include "server/SoftwareUpdateReceiver.h"

// The program's receiver of installers pushed by the relay server it connected to: the application
// upgrade (CApplicationUpgrade) stores the installer under the data root, in the version's upgrade
// folder, written as "<name>.part" until it is whole, then renamed; it is never run, its path is
// logged. An offer whose version is not above the running version is refused, so a server cannot
// push an older release. Create as AutoDeleteThreadObjectImpl; the relay core holds it counted.
// Thread-safety: every call from any thread; writes and the end are serialised by the object's lock,
// and no write reaches the file once the end has begun.
class CSoftwareUpdateReceiver : public ISoftwareUpdateReceiver, public IRandomPositionWriter {
  public:
    // `pLogger` (counted; may be null) hears the progress and the outcome.
    CSoftwareUpdateReceiver(SApplicationUpgradeSettings settings, IXMLLogger* pLogger);

    IRandomPositionWriter* BeginSoftwareUpdate(const std::u16string& wstrFileName, int32_t iVersion,
                                               int64_t llSize) override;
    void OnSoftwareUpdateProgress(const std::u16string& wstrFileName, int64_t llReceived, int64_t llSize,
                                  int64_t llLastSecond) override;
    void EndSoftwareUpdate(uint32_t dwResult) override;
    // Writes `length` bytes at `offset` of the installer being received; false when none is open or
    // the write fails.
    bool WriteAt(int64_t offset, int32_t length, const void* data) override;

    // The path of the last installer stored whole; empty when none.
    std::u16string GetStoredInstallerPath() const { return m_upgrade.GetStoredInstallerPath(); }

  private:
    const uint32_t m_dwRunningVersion;
    CStickyPtr<IXMLLogger> m_pLogger;
    CApplicationUpgrade m_upgrade;
    mutable CMutualExclusion m_mutex;  // guards m_pFile and serialises the writes
    IFileWriter* m_pFile = nullptr;    // the open installer (the upgrade's), between Begin and End
};
