#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "records/SoftwareUpdatesConfiguration.h"

// The software updates a relay server offers: for each {application kind, platform} the newest
// version it holds, with the installer's file name and size, beside the updates settings (folder and
// switch). The relay core consults it when a peer reports its version in "Node Attributes".
// Not locked: the owner serialises access.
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

    // Adds or replaces the update held for {applicationType, platform}.
    void SetUpdate(int32_t applicationType, int32_t platform, const SEntry& entry);
    // Removes every update.
    void Clear();
    // The number of {application kind, platform} keys held.
    size_t GetCount() const { return m_Updates.size(); }

    // True only when an update is held for the key and its version is greater than `currentVersion`;
    // then gives out its file name, file size and version, and empties `other` (a further out text
    // that callers pass and expect cleared). False leaves every output untouched.
    bool FindNewerVersion(int32_t applicationType, int32_t platform, int32_t currentVersion,
                          std::u16string& fileName, int32_t& fileSize, int32_t& version,
                          std::u16string& other) const;

  private:
    std::map<SKey, SEntry> m_Updates;
    CSoftwareUpdatesConfiguration m_Settings;
};
