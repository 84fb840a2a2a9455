#include "records/SoftwareUpdatesMap.h"

#include "foundation/TraceFrame.h"

void CSoftwareUpdatesMap::SetUpdate(int32_t applicationType, int32_t platform, const SEntry& entry) {
    TRACE_FRAME("SUM::Set");
    m_Updates[SKey{applicationType, platform}] = entry;
}

void CSoftwareUpdatesMap::Clear() {
    TRACE_FRAME("SUM::Clear");
    m_Updates.clear();
}

bool CSoftwareUpdatesMap::FindNewerVersion(int32_t applicationType, int32_t platform, int32_t currentVersion,
                                           std::u16string& fileName, int32_t& fileSize, int32_t& version,
                                           std::u16string& other) const {
    TRACE_FRAME("SUM::FNV");
    const auto it = m_Updates.find(SKey{applicationType, platform});
    if (it == m_Updates.end() || it->second.VersionNumber <= currentVersion) return false;
    fileName = it->second.FileName;
    fileSize = it->second.FileSize;
    version = it->second.VersionNumber;
    other.clear();
    return true;
}
