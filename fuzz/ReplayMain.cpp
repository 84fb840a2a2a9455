// Replay driver of the fuzz targets built without libFuzzer: every target is compiled into this one
// program, its entry renamed QvxFuzz_<Name> (FuzzTargets.inc lists them). `qvx_fuzz_replay <Name>
// <file or directory>...` runs that target's entry once on every file named, or on every regular file
// of a directory named. Prints a closing count so a replay run is visible in the test log.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#define QVX_FUZZ_TARGET(name) extern "C" int QvxFuzz_##name(const uint8_t* data, size_t size);
#include "FuzzTargets.inc"
#undef QVX_FUZZ_TARGET

namespace {

using FuzzEntry = int (*)(const uint8_t* data, size_t size);

struct SFuzzTarget {
    const char* name;
    FuzzEntry entry;
};

#define QVX_FUZZ_TARGET(name) {#name, QvxFuzz_##name},
constexpr SFuzzTarget kTargets[] = {
#include "FuzzTargets.inc"
};
#undef QVX_FUZZ_TARGET

int RunFile(FuzzEntry entry, const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entry(bytes.data(), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    FuzzEntry entry = nullptr;
    for (const SFuzzTarget& target : kTargets)
        if (argc > 1 && std::strcmp(argv[1], target.name) == 0) entry = target.entry;
    if (entry == nullptr) {
        std::fprintf(stderr, "usage: %s <target> <file or directory>...; targets:", argv[0]);
        for (const SFuzzTarget& target : kTargets) std::fprintf(stderr, " %s", target.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    int files = 0;
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entryOfDirectory : std::filesystem::recursive_directory_iterator(arg)) {
                if (entryOfDirectory.is_regular_file()) {
                    failures += RunFile(entry, entryOfDirectory.path());
                    ++files;
                }
            }
        } else {
            failures += RunFile(entry, arg);
            ++files;
        }
    }
    std::printf("replayed %d inputs, %d unreadable\n", files, failures);
    return failures == 0 && files > 0 ? 0 : 1;
}
