// The server's storage areas over HTTP, fetched with curl from a real manager on loopback: listings,
// whole and ranged downloads, resumed transfers, and the refusal of paths that leave the storage.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/Utf8.h"
#include "recording/StoredFileCache.h"
#include "recording/UploadAgentsCollection.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/TempDirectory.h"

namespace {

using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;
using manager_test::WaitFor;

constexpr const char kDescription[] =
    "<?xml version=\"1.0\"?><qvx:MediaFileDescription xmlns:qvx=\"urn:qvx\"><qvx:DeviceID>0</qvx:DeviceID>"
    "</qvx:MediaFileDescription>";

std::string Shell(const std::string& command) {
    const SShellResult result = RunShellWithInput(command, "", 120);
    EXPECT_EQ(0, result.exitCode) << command;
    return result.output;
}

std::string Sha256Of(const std::string& path) {
    const std::string output = Shell("sha256sum '" + path + "'");
    return output.substr(0, 64);
}

class HTTPFileDownloadTest : public ManagerLoopbackFixture {
  protected:
    void SetUp() override {
        recordings = storage.Join("Recordings");
        updates = storage.Join("SoftwareUpdates");
        downloads = storage.Join("Downloads");
        Shell("mkdir -p '" + recordings + "/sub' '" + updates + "' '" + downloads + "'");
        // A recording of the server itself (device 0) and its description, 3 MiB of random bytes.
        Shell("head -c 3145728 /dev/urandom > '" + recordings + "/clip.flv'");
        storage.WriteFile("Recordings/clip.mfd", kDescription);
        storage.WriteFile("Recordings/a<b>&'x.flv", "markup");
        storage.WriteFile("Recordings/a<b>&'x.mfd", kDescription);
        storage.WriteFile("Recordings/unknown.bin", "no description");
        storage.WriteFile("SoftwareUpdates/setup.exe", "installer bytes");
        // A link that leads out of the storage, dressed as a recording; a FIFO in its place.
        storage.WriteFile("outside.flv", "secret");
        storage.WriteFile("Recordings/escape.mfd", kDescription);
        Shell("ln -s '" + storage.Join("outside.flv") + "' '" + recordings + "/escape.flv'");
        storage.WriteFile("Recordings/pipe.mfd", kDescription);
        Shell("mkfifo '" + recordings + "/pipe.flv'");
        server.manager->SetFileTransferRoots(UTF8ToWide(recordings), UTF8ToWide(updates),
                                             UTF8ToWide(downloads));
        ASSERT_TRUE(server.Start());
    }

    // The status code of a GET of `path` (sent as it is: no dot-segment folding by curl).
    std::string StatusOf(const std::string& path) {
        return Curl("--path-as-is -o /dev/null -w '%{http_code}' '" + Url(server, path) + "'");
    }

    TempDirectory storage;
    std::string recordings;
    std::string updates;
    std::string downloads;
    RunningManager server{&provider, &traffic, &logger};
};

TEST_F(HTTPFileDownloadTest, ListingShowsFoldersAndFilesWithNamesEscaped) {
    const std::string page = Curl("'" + Url(server, "/Recordings/") + "'");
    EXPECT_NE(std::string::npos, page.find("<title>Recording</title>"));
    EXPECT_NE(std::string::npos, page.find("<a href='./sub/'>sub</a>"));
    EXPECT_NE(std::string::npos,
              page.find("<img src='/images/film.png'/></td><td><a href='./clip.flv'>clip.flv</a>"));
    EXPECT_NE(std::string::npos, page.find("a&lt;b&gt;&amp;&#39;x.flv"));
    EXPECT_NE(std::string::npos, page.find("href='./a%3Cb%3E%26%27x.flv'"));
    EXPECT_EQ(std::string::npos, page.find("<b>"));
    EXPECT_NE(std::string::npos, page.find("3.00 MB"));
    // Links are not listed; the FIFO is not a file.
    EXPECT_EQ(std::string::npos, page.find("escape.flv"));
    EXPECT_EQ(std::string::npos, page.find("pipe.flv"));
    // An empty subdirectory shows the table head and the way back, not "Folder is empty.".
    const std::string sub = Curl("'" + Url(server, "/Recordings/sub/") + "'");
    EXPECT_NE(std::string::npos, sub.find("<a href='../'>../</a>"));
    EXPECT_EQ(std::string::npos, sub.find("Folder is empty."));
    EXPECT_NE(std::string::npos, Curl("'" + Url(server, "/Downloads/") + "'").find("Folder is empty.<br/>"));
    // The bare name redirects to the listing.
    EXPECT_NE(std::string::npos, Curl("'" + Url(server, "/Recordings") + "'").find("/Recordings/"));
}

// Each stored FLV file of the recordings and downloads listings has a "Play" link to the recording
// player page of that file (tests/server/scripts/listing_play_links.py reads each listing with
// Python's HTML parser and opens the links); other files, software updates and names the player page
// cannot carry get none.
TEST_F(HTTPFileDownloadTest, ListingsLinkStoredFLVFilesToTheRecordingPlayerPage) {
    storage.WriteFile("Recordings/sub/Front door \xC3\xA9.FLV", "flv");
    storage.WriteFile("Recordings/sub/a..b.flv", "flv");
    storage.WriteFile("Recordings/sub/notes.txt", "text");
    storage.WriteFile("Downloads/shared clip.flv", "flv");
    storage.WriteFile("SoftwareUpdates/intro.flv", "flv");
    struct Case {
        const char* listing;
        std::string expected;
    };
    const Case cases[] = {
        {"/Recordings/",
         "row a<b>&'x.flv /playfile.html?src=/Recordings/a%3Cb%3E%26%27x.flv\n"
         "row a<b>&'x.mfd -\nrow clip.flv /playfile.html?src=/Recordings/clip.flv\nrow clip.mfd -\n"
         "row escape.mfd -\nrow pipe.mfd -\nrow unknown.bin -\n"
         "page a<b>&'x.flv 200 a<b>&'x.flv | /Recordings/a%3Cb%3E%26%27x.flv\n"
         "page clip.flv 200 clip.flv | /Recordings/clip.flv\n"},
        {"/Recordings/sub/",
         "row Front door \xC3\xA9.FLV /playfile.html?src=/Recordings/sub/Front%20door%20%C3%A9.FLV\n"
         "row a..b.flv -\nrow notes.txt -\n"
         "page Front door \xC3\xA9.FLV 200 Front door \xC3\xA9.FLV | "
         "/Recordings/sub/Front%20door%20%C3%A9.FLV\n"},
        {"/Downloads/",
         "row shared clip.flv /playfile.html?src=/Downloads/shared%20clip.flv\n"
         "page shared clip.flv 200 shared clip.flv | /Downloads/shared%20clip.flv\n"},
        {"/SoftwareUpdates/", "row intro.flv -\nrow setup.exe -\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        const SShellResult links =
            RunShellWithInput("python3 " + SourcePath("tests/server/scripts/listing_play_links.py") + " '" +
                                  Url(server, c.listing) + "'",
                              "", 60);
        EXPECT_EQ(0, links.exitCode) << links.output;
        EXPECT_EQ(c.expected, links.output);
    }
    // The listing's own layout stays: the name still links the file itself.
    EXPECT_NE(
        std::string::npos,
        Curl("'" + Url(server, "/Recordings/") + "'").find("<a href='./clip.flv'>clip.flv</a></td><td>"));
}

TEST_F(HTTPFileDownloadTest, WholeFileAndRangesArriveByteIdentical) {
    const std::string source = recordings + "/clip.flv";
    const std::string whole = storage.Join("whole.flv");
    const std::string headers = Curl("-D - -o '" + whole + "' '" + Url(server, "/Recordings/clip.flv") + "'");
    EXPECT_NE(std::string::npos, headers.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, headers.find("Accept-Ranges: bytes\r\n"));
    EXPECT_NE(std::string::npos, headers.find("Content-Length: 3145728\r\n"));
    EXPECT_NE(std::string::npos, headers.find("Content-Type: video/x-flv\r\n")) << headers;
    EXPECT_EQ(Sha256Of(source), Sha256Of(whole));

    struct Case {
        const char* szRange;
        long long llFirst;
        long long llLength;
        const char* szContentRange;
    };
    const Case cases[] = {
        {"100-199", 100, 100, "Content-Range: bytes 100-199/3145728\r\n"},
        {"100-", 100, 3145628, "Content-Range: bytes 100-3145727/3145728\r\n"},
        {"0-0", 0, 1, "Content-Range: bytes 0-0/3145728\r\n"},
        {"3000000-3145727", 3000000, 145728, "Content-Range: bytes 3000000-3145727/3145728\r\n"},
        {"-500", 3145228, 500, "Content-Range: bytes 3145228-3145727/3145728\r\n"},  // the last 500 bytes
        // The largest body copied into the header's write, and the smallest sent as file ranges.
        {"16-16399", 16, 16384, "Content-Range: bytes 16-16399/3145728\r\n"},
        {"16-16400", 16, 16385, "Content-Range: bytes 16-16400/3145728\r\n"},
    };
    for (const Case& c : cases) {
        const std::string part = storage.Join("part.bin");
        const std::string expected = storage.Join("expected.bin");
        const std::string head = Curl("-D - -r " + std::string(c.szRange) + " -o '" + part + "' '" +
                                      Url(server, "/Recordings/clip.flv") + "'");
        EXPECT_NE(std::string::npos, head.find("HTTP/1.1 206 Partial Content\r\n")) << c.szRange;
        EXPECT_NE(std::string::npos, head.find(c.szContentRange)) << head;
        Shell("tail -c +" + std::to_string(c.llFirst + 1) + " '" + source + "' | head -c " +
              std::to_string(c.llLength) + " > '" + expected + "'");
        EXPECT_EQ(Sha256Of(expected), Sha256Of(part)) << c.szRange;
    }
}

TEST_F(HTTPFileDownloadTest, InterruptedDownloadResumesToTheSameBytes) {
    const std::string source = recordings + "/clip.flv";
    const std::string target = storage.Join("resumed.flv");
    // The first part arrives, then the transfer is cut: curl resumes from what it has.
    Shell("head -c 1234567 '" + source + "' > '" + target + "'");
    const std::string head =
        Curl("-D - -C - -o '" + target + "' '" + Url(server, "/Recordings/clip.flv") + "'");
    EXPECT_NE(std::string::npos, head.find("Content-Range: bytes 1234567-3145727/3145728\r\n"));
    EXPECT_EQ(Sha256Of(source), Sha256Of(target));
    // Cut by the client itself in the middle (a slow reader that gives up), then resumed.
    const std::string cut = storage.Join("cut.flv");
    RunShellWithInput("curl -s --limit-rate 200k --max-time 2 -o '" + cut + "' '" +
                          Url(server, "/Recordings/clip.flv") + "'",
                      "", 30);
    Curl("-C - -o '" + cut + "' '" + Url(server, "/Recordings/clip.flv") + "'");
    EXPECT_EQ(Sha256Of(source), Sha256Of(cut));
    // The agents of the finished and the cut transfers go away.
    CUploadAgentsCollection* pAgents = server.manager->GetUploadAgents();
    EXPECT_TRUE(WaitFor([&] { return pAgents->GetCount() == 0; }, 20'000));
}

// A Python http.client reader: GETs `url` (with `range` when not empty), reads `first` bytes of the
// body, stops reading for `pause` seconds (optionally running `during` meanwhile through the shell),
// then reads on to the end or until the connection ends. Prints "<status> <bytes> <sha256> <ended>":
// ended is "complete" (Content-Length bytes), "short" (the connection ended early) or "timeout".
constexpr const char kPausingReader[] = R"PY(
import hashlib, http.client, socket, subprocess, sys, time, urllib.parse
url, rng, first, pause, during = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
u = urllib.parse.urlsplit(url)
c = http.client.HTTPConnection(u.hostname, u.port, timeout=30)
c.request("GET", u.path, headers={"Range": "bytes=" + rng} if rng else {})
r = c.getresponse()
length = int(r.getheader("Content-Length"))
h = hashlib.sha256()
got = 0
ended = "complete"
try:
    while got < first:
        b = r.read(min(65536, first - got))
        if not b:
            break
        h.update(b); got += len(b)
    if during:
        subprocess.run(during, shell=True, check=True)
    time.sleep(pause)
    while got < length:
        b = r.read1(65536)
        if not b:
            ended = "short"; break
        h.update(b); got += len(b)
except http.client.IncompleteRead as e:
    h.update(e.partial); got += len(e.partial); ended = "short"
except socket.timeout:
    ended = "timeout"
print(r.status, got, h.hexdigest(), ended)
)PY";

TEST_F(HTTPFileDownloadTest, AReaderThatStopsForAWhileGetsTheSameBytes) {
    const std::string source = recordings + "/clip.flv";
    const std::string expectedRange = storage.Join("expected.bin");
    Shell("tail -c +1000001 '" + source + "' | head -c 2000000 > '" + expectedRange + "'");
    struct Case {
        const char* szRange;
        const char* szStatus;
        std::string expectedSha;
    } const cases[] = {
        {"", "200 3145728 ", Sha256Of(source)},
        {"1000000-2999999", "206 2000000 ", Sha256Of(expectedRange)},
    };
    for (const Case& c : cases) {
        // The reader takes 300 KB, then reads nothing for two seconds (the server's output backs up
        // into its queue and the socket), then takes the rest.
        const SShellResult result =
            RunShellWithInput("python3 - '" + Url(server, "/Recordings/clip.flv") + "' '" + c.szRange +
                                  "' 300000 2 ''",
                              kPausingReader, 90);
        ASSERT_EQ(0, result.exitCode) << result.output;
        EXPECT_EQ(std::string(c.szStatus) + c.expectedSha + " complete\n", result.output) << c.szRange;
    }
    CUploadAgentsCollection* pAgents = server.manager->GetUploadAgents();
    EXPECT_TRUE(WaitFor([&] { return pAgents->GetCount() == 0; }, 20'000));
}

TEST_F(HTTPFileDownloadTest, AFileTruncatedWhileItIsSentEndsTheConversation) {
    const std::string source = storage.Join("Downloads/growing.flv");
    Shell("head -c 67108864 /dev/urandom > '" + source + "'");
    storage.WriteFile("Downloads/growing.mfd", kDescription);
    // The reader stops after 1 MB; the file is cut to 16 MiB meanwhile (beyond what the server can have
    // sent into the sockets by then), and the reader goes on: it gets the bytes up to the cut and then
    // the end of the connection, never a wait for bytes that no longer exist.
    const std::string expected = storage.Join("expected-cut.bin");
    Shell("head -c 16777216 '" + source + "' > '" + expected + "'");
    const SShellResult result = RunShellWithInput(
        "python3 - '" + Url(server, "/Downloads/growing.flv") + "' '' 1000000 1 'truncate -s 16777216 " +
            source + "'",
        kPausingReader, 90);
    ASSERT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ("200 16777216 " + Sha256Of(expected) + " short\n", result.output);
    EXPECT_TRUE(WaitFor([&] { return logger.Contains(u"File Upload: the file shrank while it was sent; the connection is closed"); }, 10'000));
    CUploadAgentsCollection* pAgents = server.manager->GetUploadAgents();
    EXPECT_TRUE(WaitFor([&] { return pAgents->GetCount() == 0; }, 20'000));
}

// GETs `path` with HTTP/1.0 through openssl s_client (TLS 1.0 on the server's port) and writes the
// body to `out`; prints the status line.
constexpr const char kTLSFetch[] = R"PY(
import subprocess, sys
port, path, out = sys.argv[1], sys.argv[2], sys.argv[3]
command = ["openssl", "s_client", "-connect", "127.0.0.1:" + port, "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0",
           "-quiet", "-ign_eof"]
request = ("GET " + path + " HTTP/1.0\r\n\r\n").encode()
done = subprocess.run(command, input=request, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
end = done.stdout.find(b"\r\n\r\n")
open(out, "wb").write(done.stdout[end + 4:] if end >= 0 else b"")
print(done.stdout[:done.stdout.find(b"\r\n")].decode("latin-1"))
)PY";

TEST_F(HTTPFileDownloadTest, OverTLSTheFileIsReadAndSentAsBytes) {
    // A secure conversation changes the bytes: its connection takes no file ranges, so the agent reads
    // the file into its buffer and the secure layer sends that (a range written from the file would
    // reach the peer unencrypted and break its session). 3 MiB: many blocks, each held by the secure
    // layer while the connection's queue is full and flushed as it drains.
    if (!IsToolAvailable("openssl")) GTEST_SKIP() << "openssl is not installed";
    const std::string source = updates + "/block.exe";
    Shell("head -c 3145728 '" + recordings + "/clip.flv' > '" + source + "'");
    const std::string body = storage.Join("tls-body.bin");
    const SShellResult result = RunShellWithInput(
        "python3 - " + std::to_string(server.TCPPort()) + " /SoftwareUpdates/block.exe '" + body + "'", kTLSFetch, 90);
    ASSERT_EQ(0, result.exitCode) << result.output;
    EXPECT_EQ("HTTP/1.1 200 OK\n", result.output);
    EXPECT_EQ(Sha256Of(source), Sha256Of(body));
}

TEST_F(HTTPFileDownloadTest, RangeFromTheEndOrBeyondIsNotSatisfiable) {
    // No byte of the file lies in the range: 416 with the file's length, never 206 or 404.
    for (const char* range : {"3145728-", "4000000-", "4000000-4000010"}) {
        const std::string head =
            Curl("-D - -r " + std::string(range) + " -o /dev/null '" + Url(server, "/Recordings/clip.flv") + "'");
        EXPECT_EQ(0u, head.find("HTTP/1.1 416 Range Not Satisfiable\r\n")) << range << ": " << head;
        EXPECT_NE(std::string::npos, head.find("\r\nContent-Range: bytes */3145728\r\n")) << range << ": " << head;
    }
    // The last byte is still served.
    const std::string last = Curl("-D - -r 3145727- -o /dev/null '" + Url(server, "/Recordings/clip.flv") + "'");
    EXPECT_NE(std::string::npos, last.find("Content-Range: bytes 3145727-3145727/3145728\r\n")) << last;
    CUploadAgentsCollection* pAgents = server.manager->GetUploadAgents();
    EXPECT_TRUE(WaitFor([&] { return pAgents->GetCount() == 0; }, 20'000));
}

TEST_F(HTTPFileDownloadTest, HeadSendsTheHeaderAndLeavesNoAgent) {
    const std::string head = Curl("-I '" + Url(server, "/Recordings/clip.flv") + "'");
    EXPECT_NE(std::string::npos, head.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos, head.find("Content-Length: 3145728\r\n"));
    EXPECT_EQ(0u, server.manager->GetUploadAgents()->GetCount());
}

TEST_F(HTTPFileDownloadTest, PathsThatLeaveTheStorageAreRefused) {
    const char* const paths[] = {
        "/Recordings/../outside.flv",
        "/Recordings/%2e%2e/outside.flv",
        "/Recordings/%2E%2E%2Foutside.flv",
        "/Recordings/..%5Coutside.flv",
        "/Recordings/clip.flv%00.txt",
        "/Recordings//etc/passwd",
        "/Recordings/%2Fetc%2Fpasswd",
        "/Recordings/escape.flv",
        "/Recordings/pipe.flv",
        "/Recordings/..",
        "/Recordings/sub/..",
        "/Recordings/./clip.flv",
        "/Recordings/sub/../clip.flv",
        "/Recordings/C:%5Cwindows",
    };
    for (const char* szPath : paths) EXPECT_EQ("404", StatusOf(szPath)) << szPath;
    EXPECT_EQ(std::string::npos,
              Curl("--path-as-is '" + Url(server, "/Recordings/escape.flv") + "'").find("secret"));
}

TEST_F(HTTPFileDownloadTest, LinksThatStayInsideTheStorageAreServed) {
    // A link inside the area to a file inside it, and the area itself reached through a link.
    Shell("mkdir -p '" + updates + "/real'");
    storage.WriteFile("SoftwareUpdates/real/setup2.exe", "second installer");
    Shell("ln -s real/setup2.exe '" + updates + "/linked.exe' && ln -s '" + updates + "' '" +
          storage.Join("updates-link") + "'");
    EXPECT_EQ("second installer", Curl("'" + Url(server, "/SoftwareUpdates/linked.exe") + "'"));
    server.manager->SetFileTransferRoots(UTF8ToWide(recordings), UTF8ToWide(storage.Join("updates-link")),
                                         UTF8ToWide(downloads));
    EXPECT_EQ("installer bytes", Curl("'" + Url(server, "/SoftwareUpdates/setup.exe") + "'"));
    EXPECT_EQ("second installer", Curl("'" + Url(server, "/SoftwareUpdates/real/setup2.exe") + "'"));
    EXPECT_EQ("second installer", Curl("'" + Url(server, "/SoftwareUpdates/linked.exe") + "'"));
}

TEST_F(HTTPFileDownloadTest, SmallFilesOnOneConversationLeaveNoAgentBehind) {
    // Ten requests on one keep-alive conversation: each reply is whole (header and body together),
    // and no agent outlives its reply.
    std::string urls;
    for (int i = 0; i < 10; ++i) urls += " '" + Url(server, "/SoftwareUpdates/setup.exe") + "'";
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "installer bytes";
    EXPECT_EQ(expected, Curl(urls));
    // Closed as soon as its reply went (an idle agent would wait for its activity check, seconds).
    CUploadAgentsCollection* pAgents = server.manager->GetUploadAgents();
    EXPECT_TRUE(WaitFor([&] { return pAgents->GetCount() == 0; }, 1'000));
}

// A small file fetched again comes from memory while it stays as it was; every change is fetched
// as it now stands, and a file that went is a 404.
TEST_F(HTTPFileDownloadTest, ASmallFileFetchedAgainIsAlwaysTheFileAsItStands) {
    const std::string url = "'" + Url(server, "/SoftwareUpdates/notes.txt") + "'";
    storage.WriteFile("SoftwareUpdates/notes.txt", "state one");
    // Changed just now: served, not kept.
    const size_t entries = CStoredFileCache::Shared().GetEntryCount();
    EXPECT_EQ("state one", Curl(url));
    EXPECT_EQ(entries, CStoredFileCache::Shared().GetEntryCount());
    // Left alone past the settling time: kept at the next fetch, and served from memory after it.
    std::this_thread::sleep_for(std::chrono::nanoseconds(CStoredFileCache::kSettleNs + 100'000'000));
    EXPECT_EQ("state one", Curl(url));
    EXPECT_EQ(entries + 1, CStoredFileCache::Shared().GetEntryCount());
    EXPECT_EQ("state", Curl(url + " -r 0-4"));
    EXPECT_EQ("state onestate one", Curl(url + " " + url));
    storage.WriteFile("SoftwareUpdates/notes.txt", "state two");
    EXPECT_EQ("state two", Curl(url));
    Shell("rm '" + updates + "/notes.txt'");
    EXPECT_EQ("404", StatusOf("/SoftwareUpdates/notes.txt"));
}

// Software updates go to any peer, one without a login too; a stored file that no description
// identifies goes to nobody, not even the operator on this machine, who may read the identified ones.
TEST_F(HTTPFileDownloadTest, SoftwareUpdatesAreOpenToEveryPeerAndUnidentifiedFilesToNone) {
    // A request that names another site counts as a remote peer: without a login it has level 1.
    const std::string remote = "-H 'Host: www.example.com' ";
    EXPECT_EQ("installer bytes", Curl(remote + "'" + Url(server, "/SoftwareUpdates/setup.exe") + "'"));
    EXPECT_EQ("401",
              Curl(remote + "-o /dev/null -w '%{http_code}' '" + Url(server, "/Recordings/clip.flv") + "'"));
    EXPECT_EQ("200", StatusOf("/Recordings/clip.flv"));
    EXPECT_FALSE(logger.Contains(u"Server file access denied of unidentified file"));
    EXPECT_EQ("401", StatusOf("/Recordings/unknown.bin"));
    EXPECT_TRUE(logger.Contains(u"Server file access denied of unidentified file"));
    // A file that is not there is no unidentified file: the loopback user, who could fetch it, is told.
    EXPECT_EQ("404", StatusOf("/Recordings/missing.flv"));
    EXPECT_EQ("404", StatusOf("/Recordings/2024/13%20Smarch/01/missing.sig"));
}

TEST_F(HTTPFileDownloadTest, LargeFileStreamsWhole) {
    const std::string source = storage.Join("Downloads/large.flv");
    Shell("head -c 209715200 /dev/urandom > '" + source + "'");
    storage.WriteFile("Downloads/large.mfd", kDescription);
    const std::string target = storage.Join("large-copy.flv");
    const SShellResult result = RunShellWithInput(
        "curl -s --max-time 120 -o '" + target + "' '" + Url(server, "/Downloads/large.flv") + "'", "", 150);
    ASSERT_EQ(0, result.exitCode);
    EXPECT_EQ(Sha256Of(source), Sha256Of(target));
}

}  // namespace
