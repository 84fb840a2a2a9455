/*
 * Turns each XML log message into a plain entry and appends it to a list that tests search by
 * text. WriteLog does the conversion on the logging thread; one mutex guards the list for writers
 * and readers alike. Lookups scan from the oldest entry, so the first match wins.
 */
#include "tests/support/MemoryLogger.h"

#include "foundation/XMLLogMessage.h"

void CMemoryLogger::WriteLog(int32_t level, const CXMLLogMessage& message) {
    SEntry entry;
    entry.Level = level;
    const CXMLElementRef root = message.GetRoot();
    root.GetAttribute(u"qvx:Text", entry.Text);
    std::u16string name;
    for (CXMLElementRef child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        // Other child elements add nothing to Parameters, though they remain in the entry's XML.
        if (name != u"qvx:Parameter") continue;
        std::pair<std::u16string, std::u16string> parameter;
        child.GetAttribute(u"qvx:Name", parameter.first);
        child.GetAttribute(u"qvx:Value", parameter.second);
        entry.Parameters.push_back(std::move(parameter));
    }
    FormatXMLMessageText(root, entry.Rendered, u"\n");
    message.GetDocument().ToUTF8Text(entry.XML);
    // Taken only now, since the entry is still local while it is being built; threads logging at
    // once wait only for the append.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(std::move(entry));
}

std::vector<CMemoryLogger::SEntry> CMemoryLogger::Entries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
}

size_t CMemoryLogger::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void CMemoryLogger::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

// Level -1 is Find's mark for no match.
bool CMemoryLogger::Contains(const std::u16string& text) const { return Find(text).Level != -1; }

CMemoryLogger::SEntry CMemoryLogger::Find(const std::u16string& text) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const SEntry& entry : m_entries) {
        // Returned as a copy, because a later append or Clear could invalidate a reference once
        // the lock is released.
        if (entry.Text == text) return entry;
    }
    SEntry none;
    none.Level = -1;
    return none;
}

// An empty result can mean a missing parameter or one whose value is empty; with duplicate names
// the first counts.
std::u16string CMemoryLogger::Parameter(const SEntry& entry, const std::u16string& name) {
    for (const auto& parameter : entry.Parameters) {
        if (parameter.first == name) return parameter.second;
    }
    return {};
}
