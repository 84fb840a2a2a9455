/*
 * Keeps a list of opened history files for one device and passes a search by time along it until a
 * file has an answer. Open must come first, as it builds the list; its order is the order of
 * precedence, so a later file is asked only when those before it hold nothing for the device. Each
 * file object keeps its own search position between calls.
 */
#include "media/LocationHistoryReader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/FileHelpers.h"
#include "foundation/PathNames.h"
#include "foundation/TraceFrame.h"

namespace {

constexpr char16_t kServerLocationsName[] = u"ServerLocations.txt";
constexpr char16_t kDeviceLocationsPrefix[] = u"DeviceLocations_";
constexpr char16_t kDailyLogPrefix[] = u"LocationsLog_";
constexpr char16_t kHistorySuffix[] = u".txt";

}  // namespace

struct CLocationHistoryReader::SImpl {
    FileFactory factory;
    int32_t iDeviceID = 0;
    std::u16string folder;
    struct SOpenFile {
        std::u16string path;
        std::unique_ptr<ILocationsHistoryFile> file;
    };
    std::vector<SOpenFile> files;

    // Puts a file at the end of the list if it opens. An empty factory, a null object or a failed
    // open leaves the list as it was, so Open goes on with the next name.
    void Add(const std::u16string& name) {
        std::unique_ptr<ILocationsHistoryFile> file = factory ? factory() : nullptr;
        if (!file) return;
        const std::u16string path = folder + name;
        if (file->OpenFile(path)) files.push_back({path, std::move(file)});
    }
};

CLocationHistoryReader::CLocationHistoryReader()
    : CLocationHistoryReader([] { return std::make_unique<CLocationsHistoryFile>(); }) {}

CLocationHistoryReader::CLocationHistoryReader(FileFactory factory) : m_pImpl(std::make_unique<SImpl>()) {
    m_pImpl->factory = std::move(factory);
}

CLocationHistoryReader::~CLocationHistoryReader() {
    TRACE_FRAME("LHR::~");
    Close();
}

int32_t CLocationHistoryReader::Open(int32_t deviceID, const std::u16string& folder) {
    TRACE_FRAME("LHR::Open");
    SImpl& impl = *m_pImpl;
    Close();
    impl.files.clear();
    impl.iDeviceID = deviceID;
    impl.folder = folder;
    if (!impl.folder.empty()) AddTrailingPathSeparator(impl.folder);
    impl.Add(kServerLocationsName);
    // The decimal text of a number is plain ASCII, so widening it character by character is
    // correct.
    const std::string number = std::to_string(deviceID);
    impl.Add(kDeviceLocationsPrefix + std::u16string(number.begin(), number.end()) + kHistorySuffix);
    std::vector<std::u16string> names;
    if (ListFiles(impl.folder, kHistorySuffix, &names) > 0) {
        const std::u16string prefix = kDailyLogPrefix;
        // The sort fixes the order in which the daily logs are asked, whatever order the listing
        // came in.
        std::sort(names.begin(), names.end());
        for (const std::u16string& name : names)
            if (name.compare(0, prefix.size(), prefix) == 0) impl.Add(name);
    }
    return static_cast<int32_t>(impl.files.size());
}

bool CLocationHistoryReader::FindNearestLocation(FileTime time, SDeviceLocation& location) {
    TRACE_FRAME("LHR::FNL");
    for (auto& entry : m_pImpl->files) {
        const int32_t result = entry.file->FindByTime(m_pImpl->iDeviceID, time, location);
        if (result == 3) return true;
        // The file found the same entry as last time. The search ends here, because going on could
        // let a file of lower precedence answer instead.
        if (result == 2) return false;
    }
    return false;
}

void CLocationHistoryReader::Close() {
    TRACE_FRAME("LHR::Close");
    // The entries stay in the list, so GetOpenedPaths still works after this.
    for (auto& entry : m_pImpl->files) entry.file->CloseFile();
}

std::vector<std::u16string> CLocationHistoryReader::GetOpenedPaths() const {
    std::vector<std::u16string> paths;
    for (const auto& entry : m_pImpl->files) paths.push_back(entry.path);
    return paths;
}
