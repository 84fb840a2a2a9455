// HTTP logins against a running relay server on loopback, with curl and Python's standard clients as
// the browsers: Basic and Digest Authorization, the posted login form with its session cookie, the
// logout, the 401 challenge of a remote anonymous browser, and the checks that keep a redirect on this
// server and keep passwords out of the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/messages/LoginForms.h"
#include "tests/server/ManagerTestSupport.h"
#include "tests/support/ScratchDirectory.h"

namespace {

namespace fs = std::filesystem;
using manager_test::ManagerLoopbackFixture;
using manager_test::RunningManager;

// Only the header changes; the connection still goes to the server on loopback. The inner quotes
// are for the command line this text is pasted into.
constexpr const char* kRemoteHost = "-H 'Host: relay.example'";  // a Host that is not this machine

// Each test starts its own server and holds it in a local variable. The server keeps pointers to
// the provider, traffic and logger of the fixture, so it must be gone before the fixture is, which
// the local variable ensures.
class LoginHTTPTest : public ManagerLoopbackFixture {
  protected:
    // A server whose access file lists anna (plain password); `bLoopbackTrust` false makes every
    // browser of this machine count as remote too.
    std::unique_ptr<RunningManager> StartServer(bool bLoopbackTrust) {
        const std::string path = m_dir.File("access.xml");
        const std::string root =
            bLoopbackTrust ? "<Access DefaultLevel='1'>" : "<Access DefaultLevel='1' LoopbackTrust='false'>";
        // These checks use EXPECT because the ASSERT macros return without a value and cannot
        // stand in a function that returns one.
        EXPECT_TRUE(
            WriteBytesToFile(path, root + "<User Name='anna' Password='annapw' Level='7'/></Access>"));
        // Replacing the mode removes any group and other bits left by the umask, so only the owner
        // can read the password when the file is loaded.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        auto server = std::make_unique<RunningManager>(&provider, &traffic, &logger);
        // The users are loaded before Start, so the first request already meets the access rules.
        EXPECT_TRUE(server->manager->LoadAccessFile(path));
        EXPECT_TRUE(server->Start());
        return server;
    }
    // With -i the status line and headers come before the body in the returned text, so one string
    // serves for all checks. The quotes protect ? and & in the path.
    std::string Get(RunningManager& server, const std::string& path, const std::string& options) {
        return Curl("-i " + options + " '" + Url(server, path) + "'");
    }
    // --data-binary posts the text unchanged, so the caller encodes it. A literal single quote
    // would end the quoting of the command; use %27.
    std::string PostLogin(RunningManager& server, const std::string& form, const std::string& options = "") {
        return Curl("-i " + options + " --data-binary '" + form + "' '" + Url(server, "/userlogin") + "'");
    }
    // Nothing the server logged holds a secret of the test.
    void ExpectNoSecretsLogged(const std::string& strSessionId) {
        for (const CMemoryLogger::SEntry& entry : logger.Entries()) {
            EXPECT_EQ(entry.XML.find("annapw"), std::string::npos) << entry.XML;
            EXPECT_EQ(entry.XML.find("wrongpw"), std::string::npos) << entry.XML;
            EXPECT_EQ(entry.XML.find("Authorization"), std::string::npos) << entry.XML;
            // An empty id must be skipped: searching for an empty string succeeds at position 0
            // and would fail the check for every entry.
            if (!strSessionId.empty())
                EXPECT_EQ(entry.XML.find(strSessionId), std::string::npos) << entry.XML;
        }
    }
    // Returns the text between "Set-Cookie: usid=", which is 17 characters long, and the next
    // semicolon, or an empty string if the reply sets no such cookie.
    static std::string SessionIdOf(const std::string& reply) {
        const size_t begin = reply.find("Set-Cookie: usid=");
        if (begin == std::string::npos) return {};
        const size_t value = begin + 17;
        return reply.substr(value, reply.find(';', value) - value);
    }

    ScratchDirectory m_dir;
};

TEST_F(LoginHTTPTest, RemoteAnonymousBrowserGetsTheChallengeNotAPage) {
    auto server = StartServer(true);
    // The upper-case path must be challenged as well, so that changing the case is no way around
    // the login.
    for (const char* path : {"/user_menu", "/map", "/USER_MENU"}) {
        const std::string reply = Get(*server, path, kRemoteHost);
        // rfind with position 0 can match only at the start, so this tests the first status line
        // and not one further down.
        EXPECT_EQ(reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << path << ": " << reply;
        // The realm contains the host name the browser sent. The match stops after the opening
        // quote of the nonce, whose value is not fixed.
        EXPECT_NE(reply.find("WWW-Authenticate: Digest realm=\"user@relay.example\",qop=\"auth\",nonce=\""),
                  std::string::npos)
            << reply;
        EXPECT_NE(reply.find("<h1>401 Unauthorized.</h1>"), std::string::npos);
        EXPECT_EQ(reply.find("Devices"), std::string::npos);
    }
    // The same browser on this machine with a local Host gets the page (loopback trust).
    const std::string local = Get(*server, "/user_menu", "");
    EXPECT_EQ(local.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << local;
    // Loopback trust opens the page but gives the browser no user identity.
    EXPECT_NE(local.find("You are not logged in."), std::string::npos);
    // The login form itself is for everyone.
    const std::string form = Get(*server, "/userlogin?redirect=/map", kRemoteHost);
    EXPECT_EQ(form.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(form.find("<title>KOLT Configuration User Login</title>"), std::string::npos);
    // The hidden field carries the target through the form, so the later post still knows where to
    // go.
    EXPECT_NE(form.find("name='redirect' type='hidden' value='/map'"), std::string::npos);
}

TEST_F(LoginHTTPTest, BasicAndDigestAuthorizationLogInWithCurl) {
    auto server = StartServer(true);
    // curl sends Basic credentials with its first request, so the reply starts directly with 200.
    const std::string basic = Get(*server, "/user_menu", std::string(kRemoteHost) + " -u anna:annapw");
    EXPECT_EQ(basic.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << basic;
    EXPECT_NE(basic.find("You are logged in as anna"), std::string::npos) << basic;
    EXPECT_NE(basic.find("Cache-Control: no-cache, no-store, max-age=0, must-revalidate"), std::string::npos);

    // Digest needs the nonce from a 401 first, so the output holds two replies and the checks
    // search the whole text instead of its start.
    const std::string digest =
        Get(*server, "/user_menu", std::string(kRemoteHost) + " --digest -u anna:annapw");
    EXPECT_NE(digest.find("HTTP/1.1 401 Unauthorized"), std::string::npos);  // curl's first try
    EXPECT_NE(digest.find("HTTP/1.1 200 OK"), std::string::npos) << digest;
    EXPECT_NE(digest.find("You are logged in as anna"), std::string::npos) << digest;

    // The digest is computed over the request method too, so this login succeeds only if the
    // server calculates with HEAD and not GET.
    const std::string head =
        Get(*server, "/user_menu", std::string(kRemoteHost) + " -I --digest -u anna:annapw");
    EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
    EXPECT_EQ(head.find("You are logged in"), std::string::npos);  // no body for HEAD

    const std::string wrongBasic = Get(*server, "/user_menu", std::string(kRemoteHost) + " -u anna:wrongpw");
    EXPECT_EQ(wrongBasic.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << wrongBasic;
    const std::string wrongDigest =
        Get(*server, "/user_menu", std::string(kRemoteHost) + " --digest -u anna:wrongpw");
    // More than one 401 may appear here, so the check is that no 200 follows.
    EXPECT_EQ(wrongDigest.find("HTTP/1.1 200 OK"), std::string::npos) << wrongDigest;
    EXPECT_TRUE(logger.Contains(u"User Rejection (internal permissions)"));
    ExpectNoSecretsLogged("");
}

TEST_F(LoginHTTPTest, FormLoginGivesASessionCookieUntilLogout) {
    auto server = StartServer(true);
    const std::string jar = m_dir.File("cookies.txt");
    // A plus sign decodes to a blank, so the posted name is " anna " and has to be trimmed before
    // the user is found. The -c option stores the received cookie in the jar.
    const std::string login = PostLogin(*server, "username=+anna+&password=annapw&redirect=/user_menu",
                                        std::string(kRemoteHost) + " -c '" + jar + "'");
    EXPECT_EQ(login.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << login;
    EXPECT_NE(login.find("<h1>User Login Successful</h1>"), std::string::npos);
    EXPECT_NE(login.find("content='1;url=/user_menu'"), std::string::npos);
    const std::string strSessionId = SessionIdOf(login);
    EXPECT_EQ(strSessionId.size(), 16u) << login;

    // The request carries no name or password, only the cookie from the jar, so the session alone
    // must identify anna.
    const std::string menu = Get(*server, "/user_menu", std::string(kRemoteHost) + " -b '" + jar + "'");
    EXPECT_NE(menu.find("You are logged in as anna"), std::string::npos) << menu;
    EXPECT_EQ(menu.find(strSessionId), std::string::npos);  // the page never carries the session

    const std::string logout = Get(*server, "/userlogout", std::string(kRemoteHost) + " -b '" + jar + "'");
    EXPECT_NE(logout.find("Set-Cookie: usid=; Path=/\r\n"), std::string::npos) << logout;
    // The page names the user, so the name has to be taken from the session before that is ended.
    EXPECT_NE(logout.find("<h1>Goodbye anna</h1>"), std::string::npos) << logout;

    // The ended session lets nobody in any more.
    const std::string after =
        Get(*server, "/user_menu", std::string(kRemoteHost) + " -H 'Cookie: usid=" + strSessionId + "'");
    // The old id was sent by hand, which shows that the session ended on the server and not just
    // in the cookie of the browser.
    EXPECT_EQ(after.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << after;
    ExpectNoSecretsLogged(strSessionId);
}

TEST_F(LoginHTTPTest, RefusedAndMalformedFormsGetTheirReplies) {
    auto server = StartServer(true);
    const std::string refused = PostLogin(*server, "username=anna&password=wrongpw", kRemoteHost);
    // A refused form login answers 200 with a failure page, unlike Basic and Digest, which answer
    // 401. Clients must look at the page or the missing cookie.
    EXPECT_EQ(refused.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(refused.find("<h1>User Login Failure!</h1>"), std::string::npos) << refused;
    EXPECT_NE(refused.find("content='1;url='"), std::string::npos);  // reloads the login address
    EXPECT_EQ(refused.find("Set-Cookie"), std::string::npos);

    // A missing field is a malformed request and gets 400, while a wrong password gets the failure
    // page.
    const std::string bad = PostLogin(*server, "username=anna", kRemoteHost);
    EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;

    // The logout identity only ever logs out: it never gets a session.
    const std::string logoutIdentity = PostLogin(*server, "username=logout&password=fennicot", "");
    // This post comes from a trusted local browser, and even that does not turn the logout
    // identity into a session.
    EXPECT_NE(logoutIdentity.find("User Login Failure!"), std::string::npos) << logoutIdentity;
    EXPECT_EQ(logoutIdentity.find("Set-Cookie"), std::string::npos);
    // The same identity is tried through both Authorization schemes, and then through the query,
    // so that no way of sending it opens a page.
    for (const char* way : {" -u logout:fennicot", " --digest -u logout:fennicot"}) {
        const std::string reply = Get(*server, "/user_menu", std::string(kRemoteHost) + way);
        EXPECT_EQ(reply.find("HTTP/1.1 200 OK"), std::string::npos) << way << ": " << reply;
    }
    const std::string query = Get(*server, "/user_menu?username=logout&password=fennicot", kRemoteHost);
    EXPECT_EQ(query.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << query;
    ExpectNoSecretsLogged("");
}

TEST_F(LoginHTTPTest, RedirectValuesAreKeptOnThisServer) {
    auto server = StartServer(true);
    struct Case {
        const char* posted;  // URL-encoded
        const char* expected;
    };
    // The server decodes each value before judging it: %2F%2F becomes "//" and %27%3E%3Cscript%3E
    // becomes '><script>. The first case keeps its own query because %3F and %3D turn into ? and
    // =. After a successful login an empty target means /user_menu.
    const Case cases[] = {
        {"/map%3Fdevice_id%3D2", "content='1;url=/map?device_id=2'"},
        {"%2F%2Fevil.example%2Fx", "content='1;url=/user_menu'"},
        {"http%3A%2F%2Fevil.example%2F", "content='1;url=/user_menu'"},
        {"%2F%27%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E", "content='1;url=/user_menu'"},
        {"", "content='1;url=/user_menu'"},
    };
    for (const Case& c : cases) {
        const std::string reply =
            PostLogin(*server, std::string("username=anna&password=annapw&redirect=") + c.posted, "");
        EXPECT_NE(reply.find(c.expected), std::string::npos) << c.posted << ": " << reply;
        EXPECT_EQ(reply.find("<script>"), std::string::npos) << c.posted;
        // The refused host must not appear anywhere in the reply, headers included.
        EXPECT_EQ(reply.find("evil.example"), std::string::npos) << c.posted;
    }
    // A failed login without a target reloads the login address, but one with a refused target
    // goes to /user_menu, so the filter runs on this path too.
    const std::string failure =
        PostLogin(*server, "username=anna&password=wrongpw&redirect=%2F%2Fevil.example", "");
    EXPECT_NE(failure.find("content='1;url=/user_menu'"), std::string::npos) << failure;
    const std::string form = Get(*server, "/userlogin?redirect=%27%3E%3Cscript%3E", "");
    EXPECT_EQ(form.find("<script>"), std::string::npos) << form;
    // Logout takes its target from the query and applies the same rule, here without any session
    // to end.
    const std::string logout = Get(*server, "/userlogout?redirect=%2F%2Fevil.example", "");
    EXPECT_NE(logout.find("content='1;url=/user_menu'"), std::string::npos) << logout;
}

TEST_F(LoginHTTPTest, PythonClientsLogInWithBasicDigestAndTheForm) {
    auto server = StartServer(false);  // every browser counts as remote: no page without a login
    const SShellResult result =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/login_clients.py") + " " +
                              std::to_string(server->TCPPort()) + " anna annapw",
                          "", 90);
    // The exit code has to be 0 only in this run; the run with the wrong password is judged by its
    // output alone.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("basic 200 logged-in"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("digest 200 logged-in"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("form 200 success cookie"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("cookie 200 logged-in"), std::string::npos) << result.output;

    // The same four logins with a wrong password: the form still reports 200, now with the failure
    // page and no cookie, so the cookie request that follows gets 401.
    const SShellResult wrong =
        RunShellWithInput("python3 " + SourcePath("tests/server/scripts/login_clients.py") + " " +
                              std::to_string(server->TCPPort()) + " anna wrongpw",
                          "", 90);
    EXPECT_NE(wrong.output.find("basic 401"), std::string::npos) << wrong.output;
    EXPECT_NE(wrong.output.find("digest 401"), std::string::npos) << wrong.output;
    EXPECT_NE(wrong.output.find("form 200 failure no-cookie"), std::string::npos) << wrong.output;
    EXPECT_NE(wrong.output.find("cookie 401"), std::string::npos) << wrong.output;
    ExpectNoSecretsLogged("");
}

TEST_F(LoginHTTPTest, QueryCredentialsLogInButAreNeverLogged) {
    auto server = StartServer(true);
    // Credentials in the query log in on an ordinary page, not just at the login address.
    const std::string menu = Get(*server, "/user_menu?username=anna&password=annapw", kRemoteHost);
    EXPECT_NE(menu.find("You are logged in as anna"), std::string::npos) << menu;
    const std::string refused = Get(*server, "/userlogin?username=anna&password=wrongpw", kRemoteHost);
    EXPECT_NE(refused.find("User Login</H1>"), std::string::npos);  // the form, for everyone
    // The visitor gets the normal form after a wrong password, so the log entry is the evidence
    // that the credentials were checked and refused.
    EXPECT_TRUE(logger.Contains(u"User Rejection (internal permissions)"));
    // Both passwords were part of a requested address, so logging a request line unchanged would
    // fail here.
    ExpectNoSecretsLogged("");
}

TEST_F(LoginHTTPTest, IconProgressAndMapPages) {
    auto server = StartServer(true);
    const std::string icon = Get(*server, "/favicon.ico", "");
    // Both headers are matched as one text, which fixes their order as well as the length of the
    // icon.
    EXPECT_NE(icon.find("Content-Type: image/vnd.microsoft.icon\r\nContent-Length: 1078\r\n"),
              std::string::npos);
    EXPECT_EQ(icon.find("no-cache"), std::string::npos);  // cacheable
    // No transfer has this id, so the progress is unknown: the body stays empty and the page goes
    // on reloading every 2 seconds.
    const std::string progress = Get(*server, "/queries/transfer_progress?context_id=999", "");
    EXPECT_NE(progress.find("<body></body>"), std::string::npos) << progress;
    EXPECT_NE(progress.find("content='2'"), std::string::npos);
    const std::string map = Get(*server, "/map?device_id=5", " -u anna:annapw");
    EXPECT_NE(map.find("var iSessionDeviceID = 5;"), std::string::npos) << map;
    EXPECT_NE(map.find("Cache-Control: no-cache"), std::string::npos);
    // The browser logged in with a password, and the script in the page must not repeat it for its
    // own polling.
    EXPECT_EQ(map.find("annapw"), std::string::npos);
    EXPECT_EQ(map.find("password="), std::string::npos);
}

}  // namespace
