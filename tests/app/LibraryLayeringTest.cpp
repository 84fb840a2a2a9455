// The layering of the subsystem libraries, read from the source tree: every header or source file of
// a library folder includes, of the other library folders, only headers of the libraries it links
// (directly or through them), as its CMakeLists.txt names them in "qvx_library(<folder> DEPENDS ...)".
// A header of a library it does not link would compile only as long as it needs nothing that header
// defines out of line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ShellPipe.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kLibraries = {"platform",  "foundation", "records", "network",
                                             "security",  "connection", "device",  "media",
                                             "recording", "server",     "sensors"};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The library folders each library folder links directly (its "qvx_<folder>" dependencies).
std::map<std::string, std::set<std::string>> DirectLinks() {
    std::map<std::string, std::set<std::string>> links;
    const std::regex declaration(R"(qvx_library\(\s*(\w+)\s+DEPENDS([^)]*)\))");
    const std::regex dependency(R"(qvx_(\w+))");
    for (const std::string& library : kLibraries) {
        const std::string text = ReadText(SourcePath(library + "/CMakeLists.txt"));
        std::smatch found;
        EXPECT_TRUE(std::regex_search(text, found, declaration)) << library << "/CMakeLists.txt";
        const std::string depends = found.size() > 2 ? found[2].str() : std::string();
        for (std::sregex_iterator it(depends.begin(), depends.end(), dependency), end; it != end; ++it)
            links[library].insert((*it)[1].str());
    }
    return links;
}

// Every library reachable from `library` through the links, itself included.
std::set<std::string> Reachable(const std::string& library,
                                const std::map<std::string, std::set<std::string>>& links) {
    std::set<std::string> seen{library};
    std::vector<std::string> pending{library};
    while (!pending.empty()) {
        const std::string next = pending.back();
        pending.pop_back();
        const auto it = links.find(next);
        if (it == links.end()) continue;
        for (const std::string& linked : it->second) {
            if (seen.insert(linked).second) pending.push_back(linked);
        }
    }
    return seen;
}

// The folder a project include names ("device" of `#include "device/X.h"`); empty for any other line.
std::string IncludedFolder(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return std::string();
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::string();
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"') return std::string();
    const size_t slash = line.find('/', at + 1);
    const size_t quote = line.find('"', at + 1);
    if (slash == std::string::npos || quote == std::string::npos || slash > quote) return std::string();
    return line.substr(at + 1, slash - at - 1);
}

TEST(LibraryLayeringTest, EveryLibraryIncludesOnlyHeadersOfTheLibrariesItLinks) {
    const std::map<std::string, std::set<std::string>> links = DirectLinks();
    const std::set<std::string> libraries(kLibraries.begin(), kLibraries.end());
    std::vector<std::string> violations;
    size_t files = 0;
    for (const std::string& library : kLibraries) {
        const std::set<std::string> allowed = Reachable(library, links);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(SourcePath(library))) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            ++files;
            const std::string text = ReadText(entry.path());
            // Only the lines that hold an include directive are looked at.
            for (size_t at = text.find("include"); at != std::string::npos; at = text.find("include", at)) {
                const size_t start = text.rfind('\n', at) + 1;  // 0 on the first line
                const size_t end = std::min(text.find('\n', at), text.size());
                const std::string line = text.substr(start, end - start);
                at = end;
                const std::string target = IncludedFolder(line);
                if (libraries.count(target) != 0 && allowed.count(target) == 0)
                    violations.push_back(fs::relative(entry.path(), SourcePath("")).string() + ": " + line);
            }
        }
    }
    EXPECT_GT(files, 500u);  // the tree was found
    std::string list;
    for (const std::string& violation : violations) list += violation + "\n";
    EXPECT_TRUE(violations.empty()) << list;
}

}  // namespace
