/*
 * Answers whether a newer installer is held for an application kind and platform, and keeps the
 * updates settings beside those entries. Methods here take the one lock for their whole body and
 * hand results out as copies, so callers keep no reference into the map. Two calls in a row are
 * two separate lockings.
 */
#include "records/SoftwareUpdatesMap.h"

#include "foundation/TraceFrame.h"

void CSoftwareUpdatesMap::SetUpdate(int32_t applicationType, int32_t platform, const SEntry& entry) {
    TRACE_FRAME("SUM::Set");
    CMutualExclusionLock lock(m_mutex);
    // The last call wins: version numbers are not compared, so a lower one also replaces the held
    // entry.
    m_Updates[SKey{applicationType, platform}] = entry;
}

void CSoftwareUpdatesMap::Clear() {
    TRACE_FRAME("SUM::Clear");
    CMutualExclusionLock lock(m_mutex);
    m_Updates.clear();
}

bool CSoftwareUpdatesMap::FindNewerVersion(int32_t applicationType, int32_t platform, int32_t currentVersion,
                                           std::u16string& fileName, int32_t& fileSize, int32_t& version,
                                           std::u16string& other) const {
    TRACE_FRAME("SUM::FNV");
    CMutualExclusionLock lock(m_mutex);
    const auto it = m_Updates.find(SKey{applicationType, platform});
    if (it == m_Updates.end() || it->second.VersionNumber <= currentVersion) return false;
    fileName = it->second.FileName;
    fileSize = it->second.FileSize;
    version = it->second.VersionNumber;
    other.clear();
    return true;
}

CSoftwareUpdatesConfiguration CSoftwareUpdatesMap::CopySettings() const {
    CMutualExclusionLock lock(m_mutex);
    CSoftwareUpdatesConfiguration copy;
    copy.RootDirectory = m_Settings.RootDirectory;
    copy.EnableSoftwareUpdates = m_Settings.EnableSoftwareUpdates;
    return copy;
}

void CSoftwareUpdatesMap::SetSettings(const CSoftwareUpdatesConfiguration& settings) {
    CMutualExclusionLock lock(m_mutex);
    m_Settings.RootDirectory = settings.RootDirectory;
    m_Settings.EnableSoftwareUpdates = settings.EnableSoftwareUpdates;
}

size_t CSoftwareUpdatesMap::GetCount() const {
    CMutualExclusionLock lock(m_mutex);
    return m_Updates.size();
}

bool CSoftwareUpdatesMap::HasUpdate(int32_t applicationType, int32_t platform) const {
    CMutualExclusionLock lock(m_mutex);
    return m_Updates.count(SKey{applicationType, platform}) != 0;
}

bool CSoftwareUpdatesMap::IsOffered(const std::u16string& fileName) const {
    CMutualExclusionLock lock(m_mutex);
    // The map is ordered by application kind and platform, so finding a file name takes a scan
    // over the entries.
    for (const auto& [key, entry] : m_Updates)
        if (entry.FileName == fileName) return true;
    return false;
}
