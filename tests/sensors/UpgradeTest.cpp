// The application upgrade against a real HTTP server (Python's http.server on loopback): the listings
// are read, the newest release with the product's installer is chosen, the installer is stored only
// after its SHA-256 matches the digest published beside it (made by coreutils' sha256sum), and a bad
// digest or a name that could leave its folder is refused. Nothing is ever run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "foundation/MemBlock.h"
#include "foundation/Utf8.h"
#include "sensors/upgrade/ApplicationUpgrade.h"
#include "sensors/upgrade/Sha256.h"
#include "sensors/upgrade/UpgradeHttpClient.h"
#include "sensors/upgrade/UpgradeListing.h"
#include "tests/support/MemoryLogger.h"
#include "tests/support/ShellPipe.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace fs = std::filesystem;

// One byte per part with the major number highest, so versions compare as plain integers.
constexpr uint32_t kRunning = 0x06060000;  // 6.6.0.0

// Creates missing parent folders first, so tests can name deep paths directly. The temporary
// stream is closed at the end of the statement, which means the content is on disk before a server
// or tool looks for it.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing installer shows up as a
// failed comparison and not as an exception.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the download site serves: Python's http.server (sized replies), the same over TLS 1.0 with a
// fresh self-signed certificate, the same with every 200 reply chunked, or nginx (listings chunked).
enum class ESite { kPython, kPythonTls, kPythonChunked, kNginx };

// The download site, served for the life of the object (tests/sensors/scripts/upgrade_site.py); over
// TLS its certificate (made by openssl) is Certificate() in DER form.
class UpgradeSite {
  public:
    // Brings the site up in a fixed order: the certificate is made first because the script gets
    // its path as an argument, then the script is started, and then its port file is awaited.
    // Releases can be added after construction, since they are only files below Root().
    explicit UpgradeSite(ESite eKind = ESite::kPython) : m_bTls(eKind == ESite::kPythonTls) {
        std::string tlsArguments = eKind == ESite::kPythonChunked ? " --chunked"
                                   : eKind == ESite::kNginx       ? " --nginx"
                                                                  : "";
        if (m_bTls) {
            const SShellResult made = RunShellWithInput(
                "cd '" + m_site.Path() +
                    "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=releases.test "
                    "-keyout key.pem -out cert.pem 2>/dev/null && openssl x509 -in cert.pem -outform DER -out cert.der",
                "", 60);
            // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
            // constructor does not allow.
            EXPECT_EQ(made.exitCode, 0) << made.output;
            tlsArguments = " '" + m_site.Join("cert.pem") + "' '" + m_site.Join("key.pem") + "'";
        }
        // The shell call returns only when the script has ended, so it needs a thread of its own.
        // The arguments are captured by value because the local string is gone once the
        // constructor returns, while the thread keeps using this object until the destructor has
        // waited for it.
        m_server = std::async(std::launch::async, [this, tlsArguments] {
            return RunShellWithInput("python3 " + SourcePath("tests/sensors/scripts/upgrade_site.py") + " '" +
                                         m_site.Path() + "' '" + m_site.Join("port") + "' '" +
                                         m_site.Join("stop") + "'" + tlsArguments,
                                     "", 150);
        });
        // The script reports its port through a file. If the file never appears, the text read is
        // empty and the port becomes 0, so requests to the site fail.
        test_support::WaitUntil([this] { return fs::exists(m_site.Join("port")); }, 20'000);
        m_iPort = std::atoi(ReadText(m_site.Join("port")).c_str());
    }
    // The stop file has to be written before the wait, as it is what tells the script to end. The
    // wait in turn keeps the temporary folder and this object alive for as long as the thread uses
    // them.
    ~UpgradeSite() {
        WriteText(m_site.Join("stop"), "");
        m_server.wait();
    }
    // The published tree is a subfolder, which keeps the key, the certificate and the port and
    // stop files out of the listings.
    fs::path Root() const { return fs::path(m_site.Path()) / "www"; }
    // Leads to the same folder as Root() / "dlds", where AddInstaller puts the releases. The
    // address is the numeric loopback one, although the certificate is made out to releases.test.
    std::string DirectoryUrl() const {
        return (m_bTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_iPort) + "/www/dlds/";
    }
    // The site's certificate (DER); empty for a plain site.
    std::vector<uint8_t> Certificate() const {
        const std::string der = m_bTls ? ReadText(m_site.Join("cert.der")) : std::string();
        return std::vector<uint8_t>(der.begin(), der.end());
    }
    // Puts an installer into a release folder, with its digest from sha256sum unless told otherwise.
    void AddInstaller(const std::string& folder, const std::string& name, const std::string& bytes,
                      const std::string& digest = "sha256sum") {
        // The digest argument has three forms: the default runs the real tool, an empty string
        // leaves the digest file out, and any other text is written as it stands.
        const fs::path product = Root() / "dlds" / folder / "KOLT_WinConfig";
        WriteText(product / name, bytes);
        if (digest == "sha256sum") {
            // Run inside the product folder, so that the tool's output names the bare file and not
            // a path.
            const SShellResult sum =
                RunShellWithInput("cd '" + product.string() + "' && sha256sum '" + name + "'", "", 30);
            EXPECT_EQ(sum.exitCode, 0);
            WriteText(product / (name + ".sha256"), sum.output);
        } else if (!digest.empty()) {
            WriteText(product / (name + ".sha256"), digest);
        }
    }
    int Port() const { return m_iPort; }

  private:
    bool m_bTls;
    // Declared before the future and therefore destroyed after it: the folder must outlast the
    // thread that serves it.
    TempDirectory m_site;
    std::future<SShellResult> m_server;
    int m_iPort = 0;
};

// Gives each test its own data folder and log, so neither a stored file nor a log line from one
// test can satisfy another.
class UpgradeTest : public ::testing::Test {
  protected:
    // Leaves the pinned certificate unset; a test against a TLS site has to add it.
    SApplicationUpgradeSettings Settings(const UpgradeSite& site) {
        SApplicationUpgradeSettings settings;
        settings.strDirectoryUrl = site.DirectoryUrl();
        settings.dwRunningVersion = kRunning;
        settings.wstrDataRoot = UTF8ToWide(m_data.Path());
        return settings;
    }
    fs::path UpgradeFolder(const std::string& version) const {
        return fs::path(m_data.Path()) / "QVX" / "Application_Upgrades" / version / "KOLT_WinConfig";
    }

    TempDirectory m_data;
    CMemoryLogger m_logger{kLogLevelChatter};
};

}  // namespace

TEST(UpgradeSha256Test, KnownAnswers) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths exercise the padding. The message of 56 bytes leaves no room in its 64-byte
    // block for the end mark and the 8-byte length, so a second block is needed; 64 bytes fill a
    // block exactly; the million bytes run through many blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string(64, 'x'), "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSha256::HexDigest(c.message.data(), c.message.size()), c.digest) << c.message.size();
    }
    // Fed in uneven parts, the digest is the same.
    const std::string message(1000, 'q');
    CSha256 hash;
    // 1000 bytes make 142 parts of 7 and a last one of 6. As 64 is no multiple of 7, parts
    // straddle the block borders and the hash must carry the remainder over from call to call.
    for (size_t i = 0; i < message.size(); i += 7)
        hash.Update(message.data() + i, std::min<size_t>(7, message.size() - i));
    const auto digest = hash.Finish();
    EXPECT_EQ(digest, [&] {
        CSha256 whole;
        whole.Update(message.data(), message.size());
        return whole.Finish();
    }());
}

TEST(UpgradeListingTest, ReleaseFoldersAndLinks) {
    // Only 6_5_0_0 and 6_7_0_0 qualify. A first part of 255 would set the sign bit of a 32-bit
    // version, and 6_6_0_256 would carry into the next byte and read as 6.6.1.0. The last link
    // breaks off in the middle, so the search must also stop properly at the end of the text.
    const std::string listing =
        "<ul><li><a href=\"QVX_6_5_0_0/\">QVX_6_5_0_0/</a></li>"
        "<li><a href=\"QVX_6_6_0/\">three numbers</a></li>"
        "<li><a href=\"QVX_6_7_0_0/\">QVX_6_7_0_0/</a></li>"
        "<li><a href=\"QVX_0_0_0_0/\">zero</a></li>"
        "<li><a href=\"QVX_255_0_0_1/\">negative as signed</a></li>"
        "<li><a href=\"QVX_6_6_0_256/\">part above 255</a></li>"
        "<li><a href=\"QVX_x\">no slash before the quote</a></li>"
        "<li><a href=\"QVX_6_6_0_9\">no slash at all";
    const auto folders = upgrade_listing::FindReleaseFolders(listing);
    ASSERT_EQ(folders.size(), 2u);
    // The folder is returned without its QVX_ prefix and its slash, in the order of the listing.
    EXPECT_EQ(folders[0].strFolder, "6_5_0_0");
    EXPECT_EQ(folders[0].dwVersion, 0x06050000u);
    EXPECT_EQ(folders[1].dwVersion, 0x06070000u);

    std::string link;
    EXPECT_TRUE(upgrade_listing::FindLink("<a href=\"Setup_6.7.exe\">x</a>", "Setup_", link));
    EXPECT_EQ(link, "Setup_6.7.exe");
    // Without the closing quote there is no link, even though the prefix matches: a listing that
    // was cut off must not yield a shortened name.
    EXPECT_FALSE(upgrade_listing::FindLink("<a href=\"Setup_6.7.exe", "Setup_", link));
    // The prefix is compared with regard to case.
    EXPECT_FALSE(upgrade_listing::FindLink("<a href=\"setup_6.7.exe\">", "Setup_", link));
}

TEST(UpgradeListingTest, OnlyPlainInstallerNamesAndDigestsPass) {
    struct Case {
        const char* name;
        bool safe;
    };
    // The name comes from the site and becomes part of a local path, so separators of both kinds,
    // blanks and percent escapes are refused, and so is the bare prefix with nothing after it.
    const Case names[] = {
        {"Setup_6.6.0.2.exe", true},     {"Setup_KOLT-x_1.msi", true}, {"Setup_", false},
        {"Setup_../../evil.exe", false}, {"Setup_a/b", false},         {"Setup_a\\b", false},
        {"setup_a.exe", false},          {"Setup_a b", false},         {"Setup_a%2F..", false},
        {"../Setup_a", false},
    };
    for (const Case& c : names) EXPECT_EQ(upgrade_listing::IsSafeInstallerName(c.name), c.safe) << c.name;
    // Every character is allowed here, so the length of 306 is the only ground for refusal.
    EXPECT_FALSE(upgrade_listing::IsSafeInstallerName("Setup_" + std::string(300, 'a')));

    std::string hex;
    const std::string digest(64, 'A');
    EXPECT_TRUE(upgrade_listing::ParseChecksumFile(digest + "  Setup_a.exe\n", hex));
    // Capital digits come back in lower case, the form CSha256::HexDigest produces, so the two can
    // be compared as plain strings.
    EXPECT_EQ(hex, std::string(64, 'a'));
    // Leading line breaks are skipped, and the file name after the digest is optional.
    EXPECT_TRUE(upgrade_listing::ParseChecksumFile("\n" + std::string(64, '0'), hex));
    EXPECT_FALSE(upgrade_listing::ParseChecksumFile(std::string(63, '0'), hex));
    EXPECT_FALSE(upgrade_listing::ParseChecksumFile(std::string(63, '0') + "g", hex));
    EXPECT_FALSE(upgrade_listing::ParseChecksumFile("", hex));
    EXPECT_EQ(upgrade_listing::FormatVersion(0x06060002), "6.6.0.2");
    // Version 0 stands for an unknown version, which agrees with the listing dropping QVX_0_0_0_0.
    EXPECT_EQ(upgrade_listing::FormatVersion(0), "Unknown Version");
}

TEST(UpgradeListingTest, UrlsAreSplitOrRefused) {
    std::string host, path;
    uint16_t port = 0;
    EXPECT_TRUE(CUpgradeHttpClient::SplitUrl("http://127.0.0.1:8080/dlds/", host, port, path));
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(path, "/dlds/");
    EXPECT_TRUE(CUpgradeHttpClient::SplitUrl("http://localhost", host, port, path));
    EXPECT_EQ(port, 80);
    EXPECT_EQ(path, "/");
    // Starts with the opposite of the expected answer, so the check proves that SplitUrl writes
    // the flag for plain addresses too.
    bool bSecure = true;
    EXPECT_TRUE(CUpgradeHttpClient::SplitUrl("http://localhost", host, port, path, &bSecure));
    EXPECT_FALSE(bSecure);
    EXPECT_TRUE(CUpgradeHttpClient::SplitUrl("https://releases.test/dlds/", host, port, path, &bSecure));
    EXPECT_TRUE(bSecure);
    EXPECT_EQ(host, "releases.test");
    // Without a port in the address the scheme decides: 443 here, 80 for http.
    EXPECT_EQ(port, 443);
    EXPECT_EQ(path, "/dlds/");
    // Port 70000 does not fit the 16-bit result and would wrap to 4464 if it were merely cut down.
    // A user name before the host and a blank inside it are refused as well.
    for (const char* bad : {"https://", "https://a:0/", "http://", "http://a:0/", "http://a:70000/", "http://a:x/",
                            "http://a /b", "http://u@a/", "ftp://a/"}) {
        EXPECT_FALSE(CUpgradeHttpClient::SplitUrl(bad, host, port, path)) << bad;
    }
    EXPECT_FALSE(CUpgradeHttpClient::SplitUrl("http://a/" + std::string(2100, 'x'), host, port, path));
}

TEST_F(UpgradeTest, NewestReleaseWithTheProductIsStoredAfterItsDigestMatches) {
    UpgradeSite site;
    site.AddInstaller("QVX_6_5_0_0", "Setup_6.5.0.0.exe", "old");
    site.AddInstaller("QVX_6_6_0_2", "Setup_6.6.0.2.exe", std::string(100'000, 'I') + "installer");
    fs::create_directories(site.Root() / "dlds" / "QVX_6_7_0_0" / "OtherProduct");  // no product folder
    fs::create_directories(site.Root() / "dlds" / "QVX_6_8_0");                     // not a release folder

    CApplicationUpgrade upgrade(Settings(site), &m_logger);
    upgrade.Open();
    // Open leaves the run to finish on its own, whereas RunUpgrade in the other tests returns the
    // outcome itself. The assertion is fatal because nothing below is settled before the run ends.
    ASSERT_TRUE(upgrade.WaitUntilFinished(60'000));
    EXPECT_EQ(upgrade.GetOutcome(), EUpgradeOutcome::Stored) << upgrade.GetStatusText();
    const fs::path stored = UpgradeFolder("6.6.0.2") / "Setup_6.6.0.2.exe";
    EXPECT_EQ(WideToUTF8(upgrade.GetStoredInstallerPath()), stored.string());
    EXPECT_EQ(ReadText(stored), std::string(100'000, 'I') + "installer");
    // Stored, never handed over to be run, and not executable.
    EXPECT_TRUE(upgrade.GetInstallerPath().empty());
    EXPECT_EQ(fs::status(stored).permissions() & fs::perms::owner_exec, fs::perms::none);
    const CMemoryLogger::SEntry entry =
        m_logger.Find(u"Software Upgrade: Installer 6.6.0.2 downloaded and checked: " +
                      UTF8ToWide(stored.string()) + u" (run it yourself to upgrade)");
    EXPECT_EQ(entry.Level, kLogLevelNormal);
}

TEST_F(UpgradeTest, BadDigestAndMissingDigestAreRefused) {
    UpgradeSite site;
    // A well-formed digest that does not belong to the payload, so the file parses and the refusal
    // comes from the comparison.
    site.AddInstaller("QVX_6_6_0_1", "Setup_6.6.0.1.exe", "payload",
                      std::string(64, '0') + "  Setup_6.6.0.1.exe\n");
    CApplicationUpgrade upgrade(Settings(site), &m_logger);
    EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::ChecksumMismatch);
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_6.6.0.1.exe"));
    EXPECT_TRUE(upgrade.GetStoredInstallerPath().empty());

    // The same object runs again with only the digest file gone: a missing digest must be refused
    // under its own outcome and not be taken as nothing to check.
    fs::remove(site.Root() / "dlds" / "QVX_6_6_0_1" / "KOLT_WinConfig" / "Setup_6.6.0.1.exe.sha256");
    EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::ChecksumMissing);
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_6.6.0.1.exe"));
}

TEST_F(UpgradeTest, InstallerNameThatCouldLeaveItsFolderIsRefused) {
    UpgradeSite site;
    // A product listing (an index page) that names an installer outside the upgrade folder.
    WriteText(site.Root() / "dlds" / "QVX_6_6_0_3" / "index.html", "<a href=\"KOLT_WinConfig/\">p</a>");
    // Python's server sends an index.html in place of its generated listing, which lets the test
    // put any link into it. This one starts with the expected prefix, so it is found as a link and
    // has to be stopped by the check of the name.
    WriteText(site.Root() / "dlds" / "QVX_6_6_0_3" / "KOLT_WinConfig" / "index.html",
              "<a href=\"Setup_../../../../evil.exe\">Setup</a>");
    CApplicationUpgrade upgrade(Settings(site), &m_logger);
    EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::BadInstallerName);
    EXPECT_FALSE(fs::exists(fs::path(m_data.Path()) / "evil.exe"));
    EXPECT_FALSE(fs::exists(fs::path(m_data.Path()) / "QVX" / "evil.exe"));
}

TEST_F(UpgradeTest, ListingsWithoutANewerReleaseOrWithoutAnyAndFailedNavigation) {
    UpgradeSite site;
    site.AddInstaller("QVX_6_5_0_0", "Setup_a.exe", "a");
    site.AddInstaller("QVX_6_6_0_0", "Setup_b.exe", "b");
    CApplicationUpgrade upgrade(Settings(site), &m_logger);
    EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::NoUpgradeFound);
    EXPECT_TRUE(m_logger.Contains(u"Software Upgrade: No upgrade found"));

    SApplicationUpgradeSettings empty = Settings(site);
    // Points at a release folder, whose listing is readable but contains only the product folder.
    // That is reported as NoReleaseFolders, apart from NoUpgradeFound, where releases exist but
    // none is newer.
    empty.strDirectoryUrl = "http://127.0.0.1:" + std::to_string(site.Port()) + "/www/dlds/QVX_6_5_0_0/";
    CApplicationUpgrade noFolders(empty, &m_logger);
    // Counts the requests to open the site in a browser. It is a local object, so it has to
    // outlive the run that reports to it.
    struct SBrowseSink : IUpgradeReadySink {
        void PostUpgradeReady() override {}
        void PostUpgradeBrowse() override { ++browse; }
        int browse = 0;
    } sink;
    noFolders.SetSink(&sink);
    EXPECT_EQ(noFolders.GetBrowseAddress(), "");
    EXPECT_EQ(noFolders.RunUpgrade(), EUpgradeOutcome::NoReleaseFolders);
    EXPECT_EQ(sink.browse, 1);
    // The address is empty until a run asks for browsing and is the configured directory
    // afterwards, so it is to be read after the sink was called.
    EXPECT_EQ(noFolders.GetBrowseAddress(), empty.strDirectoryUrl);

    SApplicationUpgradeSettings missing = Settings(site);
    missing.strDirectoryUrl = "http://127.0.0.1:" + std::to_string(site.Port()) + "/nothing/";
    CApplicationUpgrade notFound(missing, &m_logger);
    EXPECT_EQ(notFound.RunUpgrade(), EUpgradeOutcome::NavigationFailed);
    // The failed page's status remains available after the run and also appears in the log line.
    EXPECT_EQ(notFound.GetLastHttpStatus(), 404);
    EXPECT_TRUE(m_logger.Contains(u"Software Upgrade: Web navigation failed. Status=404: the reply of 127.0.0.1:" +
                                  UTF8ToWide(std::to_string(site.Port())) + u" failed (Reply status 404)"));
}

// An https:// site through the program's own TLS 1.0 client against Python's ssl server: with the
// site's certificate pinned, a 1 MB installer (many records) is stored after its digest matches; a
// different pinned certificate, or none, ends the run at the listing with the reason in the log.
TEST_F(UpgradeTest, HttpsSiteIsReadOnlyWithItsPinnedCertificate) {
    ASSERT_TRUE(IsToolAvailable("openssl"));
    UpgradeSite site(ESite::kPythonTls);
    // Made with the same subject as the first, so only the certificate itself can tell the two
    // apart.
    UpgradeSite other(ESite::kPythonTls);  // its certificate is the wrong pin
    std::string installer(1'000'000, 'S');
    // Changes every 997th byte to a letter that depends on its position, for example 'j' at 997
    // since 997 % 26 is 9. A lost, repeated or swapped record would then alter the content and not
    // just the length.
    for (size_t i = 0; i < installer.size(); i += 997) installer[i] = static_cast<char>('a' + i % 26);
    site.AddInstaller("QVX_6_6_0_3", "Setup_6.6.0.3.exe", installer);
    const std::vector<uint8_t> pin = site.Certificate();
    // Fatal, because an empty pin would turn this into the case without a certificate tested
    // further down.
    ASSERT_FALSE(pin.empty());

    SApplicationUpgradeSettings settings = Settings(site);
    settings.siteCertificate = pin;
    CApplicationUpgrade upgrade(settings, &m_logger);
    EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::Stored) << upgrade.GetStatusText();
    EXPECT_EQ(ReadText(UpgradeFolder("6.6.0.3") / "Setup_6.6.0.3.exe"), installer);

    const std::wstring_view unused;
    (void)unused;
    const std::u16string endpoint = u"127.0.0.1:" + UTF8ToWide(std::to_string(site.Port()));
    const struct {
        std::vector<uint8_t> pin;
        // Both logs show status 0, as no HTTP reply was read, but they differ in the stage: a
        // wrong pin fails on the site's reply, while a missing pin is reported as an address that
        // could not be read.
        std::u16string log;
    } refusals[] = {
        {other.Certificate(), u"Software Upgrade: Web navigation failed. Status=0: the reply of " + endpoint +
                                  u" failed (TLS: the site's certificate is not the pinned one)"},
        {{}, u"Software Upgrade: Web navigation failed. Status=0: the address could not be read (No pinned "
             u"certificate for an https:// site)"},
    };
    for (const auto& refusal : refusals) {
        SApplicationUpgradeSettings refused = Settings(site);
        refused.siteCertificate = refusal.pin;
        CApplicationUpgrade rejected(refused, &m_logger);
        EXPECT_EQ(rejected.RunUpgrade(), EUpgradeOutcome::NavigationFailed);
        EXPECT_TRUE(m_logger.Contains(refusal.log)) << WideToUTF8(refusal.log);
    }
}

// A release site whose replies come chunked, as nginx sends its generated listings and as Python's
// http.server sends everything when told to (chunks of 1 byte to 64 KiB with extensions and a
// trailer), is read as one with sized replies: the newest installer is stored after its digest
// matches. A chunked listing larger than the cap on listings (4 MiB) is refused as a sized one is.
TEST_F(UpgradeTest, ChunkedRepliesAreReadWithTheLimitsOfSizedOnes) {
    ASSERT_TRUE(IsToolAvailable("nginx"));
    std::string installer(300'000, 'C');
    for (size_t i = 0; i < installer.size(); i += 331) installer[i] = static_cast<char>('a' + i % 26);
    for (const ESite eKind : {ESite::kNginx, ESite::kPythonChunked}) {
        // Each kind of site gets its own data folder. In the shared one, the installer stored in
        // the first round could satisfy the check of the second.
        TempDirectory data;
        UpgradeSite site(eKind);
        site.AddInstaller("QVX_6_5_0_0", "Setup_6.5.0.0.exe", "old");
        site.AddInstaller("QVX_6_6_0_4", "Setup_6.6.0.4.exe", installer);
        SApplicationUpgradeSettings settings = Settings(site);
        settings.wstrDataRoot = UTF8ToWide(data.Path());
        CApplicationUpgrade upgrade(settings, &m_logger);
        EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::Stored) << upgrade.GetStatusText();
        EXPECT_EQ(ReadText(fs::path(data.Path()) / "QVX" / "Application_Upgrades" / "6.6.0.4" /
                           "KOLT_WinConfig" / "Setup_6.6.0.4.exe"),
                  installer);
        // The cap is tried only on the site that chunks every reply, the plain index.html
        // included.
        if (eKind != ESite::kPythonChunked) continue;
        // The blanks alone are 4,194,305 bytes, one over the cap. The link to a newer release
        // stands at the very front, so the outcome also shows that the part read before the limit
        // is not used.
        WriteText(site.Root() / "dlds" / "index.html",
                  "<a href=\"QVX_6_6_0_5/\">" + std::string((4u << 20) + 1, ' ') + "</a>");
        // The status in the log is 200: the header was accepted and the failure came while the
        // body was read.
        EXPECT_EQ(upgrade.RunUpgrade(), EUpgradeOutcome::NavigationFailed);
        EXPECT_TRUE(m_logger.Contains(
            u"Software Upgrade: Web navigation failed. Status=200: the reply of 127.0.0.1:" +
            UTF8ToWide(std::to_string(site.Port())) + u" failed (Reply too large)"))
            << upgrade.GetStatusText();
    }
}

// A pushed installer needs no site, so only the data folder is set. The calls follow a fixed
// course: BeginDownload hands out a writer, the data goes through it, and EndDownload decides
// whether the file is kept.
TEST_F(UpgradeTest, PushedInstallerIsKeptOnlyWhenCompleteAndNamedPlainly) {
    SApplicationUpgradeSettings settings;
    settings.wstrDataRoot = UTF8ToWide(m_data.Path());
    CApplicationUpgrade upgrade(settings, &m_logger);
    // The push obeys the same naming rule as a download: a path in the name yields no writer.
    EXPECT_EQ(upgrade.BeginDownload(u"../Setup_x.exe", 0x06060001), nullptr);
    EXPECT_EQ(upgrade.BeginDownload(u"Setup_x/../../y", 0x06060001), nullptr);

    // The version 0x06060001 selects the folder 6.6.0.1. The test does not free the writer; it
    // just stops using it after EndDownload.
    IFileWriter* pWriter = upgrade.BeginDownload(u"Setup_pushed.exe", 0x06060001);
    ASSERT_NE(pWriter, nullptr);
    EXPECT_EQ(pWriter->Write("pushed", 6), 6);
    // Until the transfer is whole, nothing is under the installer's name.
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_pushed.exe"));
    EXPECT_TRUE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_pushed.exe.part"));
    // Its progress shows in the log at the views' level (records below it are not even built), as a
    // site download's does.
    m_logger.SetLogLevel(kLogLevelNormal);
    // 3 of 6 bytes gives 50% and 6 of 6 gives 100%, while both sizes show as 0 MiB because they
    // are far below one.
    upgrade.OnProgress(u"Setup_pushed.exe", 3, 6, 3);
    upgrade.OnProgress(u"Setup_pushed.exe", 6, 6, 3);
    for (const char16_t* line : {u"Upgrade download: Setup_pushed.exe 0 MiB of 0 MiB (50%)",
                                 u"Upgrade download: Setup_pushed.exe 0 MiB of 0 MiB (100%)"}) {
        EXPECT_EQ(m_logger.Find(line).Level, kLogLevelNormal) << WideToUTF8(line);
    }
    // With 1 the transfer counts as whole, and the .part file's content appears under the
    // installer's name.
    upgrade.EndDownload(1);
    EXPECT_EQ(ReadText(UpgradeFolder("6.6.0.1") / "Setup_pushed.exe"), "pushed");
    // As with a download from the site, the stored file is not offered to be run.
    EXPECT_TRUE(upgrade.GetInstallerPath().empty());

    pWriter = upgrade.BeginDownload(u"Setup_broken.exe", 0x06060001);
    ASSERT_NE(pWriter, nullptr);
    // A second push while one is open gets no file: the first transfer keeps its writer.
    EXPECT_EQ(upgrade.BeginDownload(u"Setup_other.exe", 0x06060001), nullptr);
    // The refused push must leave no partial file behind either.
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_other.exe.part"));
    pWriter->Write("half", 4);
    // Any trace of the transfer goes when it ends with 6: neither the final name nor the .part
    // file remains, although 4 bytes had been written.
    upgrade.EndDownload(6);
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_broken.exe"));
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_broken.exe.part"));
    // The earlier, completed push has left no partial copy beside its installer.
    EXPECT_FALSE(fs::exists(UpgradeFolder("6.6.0.1") / "Setup_pushed.exe.part"));
    EXPECT_TRUE(m_logger.Contains(u"Software Upgrade: File write error"));
}
