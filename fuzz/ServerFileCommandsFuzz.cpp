// fuzz-links: qvx_server
// Runs the server's own storage commands with hostile directories and names on a manager whose
// recordings root holds one recording set, with a file beside the root that no command may reach.
// The input is lines: the command type (35 list, 44 rename, 45 delete, 57 delete directory), the
// directory, the name and the new name, each taken as UTF-8. After every command the file outside the
// root must still be there, and nothing may appear outside the root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "records/CaptureDeviceCommand.h"
#include "server/MessagingProtocolManagement.h"

namespace fs = std::filesystem;

namespace {

struct SSandbox {
    fs::path base;
    fs::path root;
    fs::path outside;
    CStickyPtr<CMessagingProtocolManagement> manager;

    SSandbox() {
        base = fs::temp_directory_path() / ("qvx-fuzz-files-" + std::to_string(::getpid()));
        root = base / "root" / "recordings";
        outside = base / "outside.txt";
        manager = MakeSticky<CMessagingProtocolManagement>();
        manager->Initialize();
        manager->SetNetworkTimeEnabled(false);
        manager->SetFileTransferRoots(UTF8ToWide(root.string()), UTF8ToWide((base / "root" / "updates").string()),
                                      UTF8ToWide((base / "root" / "downloads").string()));
    }
    ~SSandbox() {
        manager->ReleaseAllResources();
        std::error_code error;
        fs::remove_all(base, error);
    }
    void Prepare() {
        std::error_code error;
        fs::create_directories(root / "2026" / "03 March" / "07", error);
        fs::create_directories(base / "root" / "downloads", error);
        const fs::path set = root / "2026" / "03 March" / "07" / "12_05_09_0007_1";
        if (!fs::exists(set.string() + ".mfd")) {
            WriteText(set.string() + ".mfd",
                      "<?xml version=\"1.0\"?><qvx:MediaFileDescription xmlns:qvx=\"urn:quorvex:qvx\" "
                      "qvx:LocalDevice=\"True\"><qvx:MediaFileExtension>.H264</qvx:MediaFileExtension>"
                      "<qvx:DeviceID>7</qvx:DeviceID><qvx:StartingTime>2026/03/07 12:05:09</qvx:StartingTime>"
                      "<qvx:MediaFileType>Video File</qvx:MediaFileType></qvx:MediaFileDescription>");
            WriteText(set.string() + ".H264", "data");
            WriteText(set.string() + ".mif", "index");
        }
        WriteText(outside.string(), "keep");
    }
    static void WriteText(const std::string& path, const std::string& text) {
        if (FILE* file = std::fopen(path.c_str(), "wb")) {
            std::fwrite(text.data(), 1, text.size(), file);
            std::fclose(file);
        }
    }
    // Every entry of the base directory that is not below the root tree.
    bool OnlyExpectedOutside() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(base, error)) {
            const std::string name = entry.path().filename().string();
            if (name != "root" && name != "outside.txt") return false;
        }
        return fs::exists(outside);
    }
};

SSandbox& Sandbox() {
    static SSandbox sandbox;
    return sandbox;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    SSandbox& sandbox = Sandbox();
    sandbox.Prepare();
    std::vector<std::string> lines(4);
    size_t line = 0;
    for (size_t i = 0; i < size && line < lines.size(); ++i) {
        if (data[i] == '\n')
            ++line;
        else
            lines[line] += static_cast<char>(data[i]);
    }
    SCaptureDeviceCommand command;
    const int32_t types[] = {35, 44, 45, 57};
    command.Type = types[(lines[0].empty() ? 0 : static_cast<unsigned char>(lines[0][0])) % 4];
    command.DeviceID = 7;
    command.MachineRole = 3;
    command.StorageSource = lines[0].size() > 1 ? (static_cast<unsigned char>(lines[0][1]) % 4) : 1;
    command.Directory = UTF8ToWide(lines[1]);
    command.Name = UTF8ToWide(lines[2]);
    command.NewName = UTF8ToWide(lines[3]);
    sandbox.manager->SendCommandToDevice(command, nullptr);
    if (!sandbox.OnlyExpectedOutside()) std::abort();
    return 0;
}
