#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/XMLLogger.h"

// A logger that keeps every record it receives, for tests to read. The test owns it (on the stack or
// as a member): AddRef/Release count holders but never delete. WriteLog may be called from several
// threads at once; the readers return copies.
class CMemoryLogger : public IXMLLogger {
public:
    // One received record.
    struct SEntry {
        int32_t Level = 0;
        std::u16string Text;  // "qvx:Text"
        std::vector<std::pair<std::u16string, std::u16string>> Parameters;  // "qvx:Name", "qvx:Value"
        std::u16string Rendered;  // FormatXMLMessageText with the separator "\n"
        std::string XML;          // the record's document as UTF-8 XML text
    };

    explicit CMemoryLogger(int32_t threshold = kLogLevelChatter) : m_iThreshold(threshold) {}
    ~CMemoryLogger() override = default;

    int32_t AddRef() override { return ++m_iRefCount; }
    int32_t Release() override { return --m_iRefCount; }

    int32_t GetLogLevel() override { return m_iThreshold.load(); }
    void SetLogLevel(int32_t threshold) { m_iThreshold.store(threshold); }

    void WriteLog(int32_t level, const CXMLLogMessage& message) override;

    std::vector<SEntry> Entries() const;
    size_t Count() const;
    void Clear();
    // True when a record with exactly this "qvx:Text" was received.
    bool Contains(const std::u16string& text) const;
    // The first received record with this "qvx:Text"; an entry with Level -1 when there is none.
    SEntry Find(const std::u16string& text) const;
    // The value of parameter `name` of `entry`, or empty.
    static std::u16string Parameter(const SEntry& entry, const std::u16string& name);

private:
    std::atomic<int32_t> m_iThreshold;
    std::atomic<int32_t> m_iRefCount{0};
    mutable std::mutex m_mutex;
    std::vector<SEntry> m_entries;
};
