#include "recording/StoredFileCache.h"

#include "foundation/Utf8.h"

CStoredFileCache& CStoredFileCache::Shared() {
    static CStoredFileCache cache;
    return cache;
}

bool CStoredFileCache::OpenWithoutLinks(const std::u16string& path, CFileAccess& file) {
    std::shared_ptr<const std::string> contents;
    platform::FileStamp kept;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_entries.find(path);
        if (it != m_entries.end()) {
            contents = it->second.contents;
            kept = it->second.stamp;
        }
    }
    if (contents && path.find(u'\0') == std::u16string::npos) {
        platform::FileStamp now;
        if (platform::GetPathStamp(WideToUTF8(path).c_str(), &now, nullptr) && now == kept) {
            file.OpenContents(std::move(contents));
            return true;
        }
        // Changed, replaced or gone: opened again below, which tells which.
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_entries.find(path);
        if (it != m_entries.end() && it->second.stamp == kept) m_entries.erase(it);
    }
    if (!file.OpenWithoutLinks(path, CFileAccess::kModeRead, true)) return false;
    if (file.GetSizeAtOpen() <= static_cast<uint64_t>(kMaxFileSize)) ReadWhole(path, file);
    return true;
}

void CStoredFileCache::ReadWhole(const std::u16string& path, CFileAccess& file) {
    const size_t size = static_cast<size_t>(file.GetSizeAtOpen());
    // One byte more than the size the open saw: a file that grew since is not taken for whole.
    auto contents = std::make_shared<std::string>(size + 1, '\0');
    const int32_t read = file.Read(contents->data(), static_cast<int32_t>(size + 1));
    platform::FileStamp stamp;
    const bool bStamped = platform::GetFileStamp(file.GetDescriptor(), &stamp, nullptr);
    if (static_cast<size_t>(read) != size || !bStamped || stamp.size != static_cast<int64_t>(size) ||
        !stamp.bRegular) {
        // Changed under the read: served from the file as it stands now.
        file.SetPosition(0);
        return;
    }
    contents->resize(size);
    std::shared_ptr<const std::string> shared = std::move(contents);
    file.OpenContents(shared);
    if (stamp.changedNs > platform::WallClockNanoseconds() - m_llSettleNs) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    // Full: the entries go all at once (a rare event: more small files fetched than entries).
    if (m_entries.size() >= kMaxEntries) m_entries.clear();
    m_entries[path] = SEntry{stamp, std::move(shared)};
}

size_t CStoredFileCache::GetEntryCount() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_entries.size();
}
