// The program's receiver of pushed installers: only a newer version is taken, one at a time; the
// installer is written at its offsets under "<name>.part" and renamed only when the transfer
// completed; no write reaches the file after the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/SoftwareUpdateReceiver.h"
#include "foundation/Utf8.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;

class SoftwareUpdateReceiverTest : public ::testing::Test {
  protected:
    CStickyPtr<CSoftwareUpdateReceiver> MakeReceiver() {
        SApplicationUpgradeSettings settings;
        settings.wstrProductFolder = u"KOLT_WinConfig";
        settings.dwRunningVersion = 0x06060000;
        settings.wstrDataRoot = UTF8ToWide(data.Path());
        return CStickyPtr<CSoftwareUpdateReceiver>(
            new AutoDeleteThreadObjectImpl<CSoftwareUpdateReceiver>(std::move(settings), &logger));
    }
    fs::path Folder() const { return fs::path(data.Path()) / "QVX/Application_Upgrades/6.6.0.1/KOLT_WinConfig"; }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDirectory data;
    CMemoryLogger logger{kLogLevelDetail};
};

TEST_F(SoftwareUpdateReceiverTest, OnlyANewerInstallerIsTakenAndKeptOnlyWhenComplete) {
    CStickyPtr<CSoftwareUpdateReceiver> receiver = MakeReceiver();
    struct Case {
        const char16_t* name;
        int32_t version;
        int64_t size;
    };
    const Case refused[] = {
        {u"Setup_old.exe", 0x06060000, 10},  // the running version
        {u"Setup_old.exe", 0x05000000, 10},  // older
        {u"Setup_x.exe", 0x06060001, 0},     // nothing to take
        {u"../Setup_x.exe", 0x06060001, 10},
        {u"Setup_x/../../y", 0x06060001, 10},
        {u"notes.txt", 0x06060001, 10},      // not an installer's name
    };
    for (const Case& c : refused)
        EXPECT_EQ(nullptr, receiver->BeginSoftwareUpdate(c.name, c.version, c.size)) << WideToUTF8(c.name);

    IRandomPositionWriter* pWriter = receiver->BeginSoftwareUpdate(u"Setup_6.6.0.1.exe", 0x06060001, 10);
    ASSERT_NE(nullptr, pWriter);
    EXPECT_EQ(nullptr, receiver->BeginSoftwareUpdate(u"Setup_6.6.0.2.exe", 0x06060002, 10));  // one at a time
    EXPECT_TRUE(pWriter->WriteAt(5, 5, "fghij"));  // blocks may arrive out of order
    EXPECT_TRUE(pWriter->WriteAt(0, 5, "abcde"));
    EXPECT_FALSE(fs::exists(Folder() / "Setup_6.6.0.1.exe"));
    receiver->OnSoftwareUpdateProgress(u"Setup_6.6.0.1.exe", 10, 10, 10);
    receiver->EndSoftwareUpdate(1);
    EXPECT_FALSE(pWriter->WriteAt(0, 1, "z"));  // after the end nothing is written
    EXPECT_EQ("abcdefghij", Read(Folder() / "Setup_6.6.0.1.exe"));
    EXPECT_FALSE(fs::exists(Folder() / "Setup_6.6.0.1.exe.part"));
    EXPECT_EQ(UTF8ToWide((Folder() / "Setup_6.6.0.1.exe").string()), receiver->GetStoredInstallerPath());

    // A transfer given up part way leaves nothing behind.
    pWriter = receiver->BeginSoftwareUpdate(u"Setup_cut.exe", 0x06060001, 10);
    ASSERT_NE(nullptr, pWriter);
    EXPECT_TRUE(pWriter->WriteAt(0, 3, "abc"));
    EXPECT_TRUE(fs::exists(Folder() / "Setup_cut.exe.part"));
    receiver->EndSoftwareUpdate(5);
    receiver->EndSoftwareUpdate(1);  // a repeated end changes nothing
    EXPECT_FALSE(fs::exists(Folder() / "Setup_cut.exe"));
    EXPECT_FALSE(fs::exists(Folder() / "Setup_cut.exe.part"));
}

}  // namespace
