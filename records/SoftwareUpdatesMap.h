#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "foundation/MutualExclusion.h"
#include "records/SoftwareUpdatesConfiguration.h"

// The software updates a relay server offers: for each {application kind, platform} the newest
// version it holds, with the installer's file name and size, beside the updates settings (folder and
// switch). The relay core consults it when a peer reports its version in "Node Attributes".
// The updates and the locked settings calls (CopySettings, SetSettings) are guarded by the map's own
// lock, so the server may look up updates on its conversation threads while they are set; the
// reference GetSettings gives is not guarded: use it only while no other thread uses the map.
class CSoftwareUpdatesMap {
  public:
    struct SKey {
        int32_t ApplicationType = 0;
        int32_t Platform = 0;

        // By application kind, then platform.
        auto operator<=>(const SKey& other) const = default;
    };

    struct SEntry {
        int32_t VersionNumber = 0;
        std::u16string FileName;
        int32_t FileSize = 0;

        bool operator==(const SEntry& other) const = default;
    };

    CSoftwareUpdatesMap() = default;

    CSoftwareUpdatesConfiguration& GetSettings() { return m_Settings; }
    const CSoftwareUpdatesConfiguration& GetSettings() const { return m_Settings; }
    // A copy of the settings, and their replacement, under the map's lock. Any thread.
    CSoftwareUpdatesConfiguration CopySettings() const;
    void SetSettings(const CSoftwareUpdatesConfiguration& settings);

    // Adds or replaces the update held for {applicationType, platform}.
    void SetUpdate(int32_t applicationType, int32_t platform, const SEntry& entry);
    // Removes every update.
    void Clear();
    // The number of {application kind, platform} keys held.
    size_t GetCount() const;
    // True when some held update has the file name `fileName`.
    bool IsOffered(const std::u16string& fileName) const;
    // True when an update is held for {applicationType, platform}.
    bool HasUpdate(int32_t applicationType, int32_t platform) const;

    // True only when an update is held for the key and its version is greater than `currentVersion`;
    // then gives out its file name, file size and version, and empties `other` (a further out text
    // that callers pass and expect cleared). False leaves every output untouched.
    bool FindNewerVersion(int32_t applicationType, int32_t platform, int32_t currentVersion,
                          std::u16string& fileName, int32_t& fileSize, int32_t& version,
                          std::u16string& other) const;

  private:
    mutable CMutualExclusion m_mutex;  // guards m_Updates, and m_Settings in the locked calls
    std::map<SKey, SEntry> m_Updates;
    CSoftwareUpdatesConfiguration m_Settings;
};
