// bench-links: qvx_server
// Login decisions per second: a remote monitor's user name and password checked against access lists
// of 10 and 1,000 users that keep plain passwords or their MD5 digests (every user in turn, so the list
// scan averages half the list), side by side with the bare digest of the same passwords by OpenSSL's
// MD5 (upper-case hexadecimal, as the lists keep it). "Login/Digest" over "OpenSSL/MD5Hex" is the cost
// of the decision around the digest.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/Utf8.h"
#include "security/MD5Hex.h"
#include "server/collections/AccessFile.h"
#include "server/collections/AccessLists.h"
#include "server/collections/AccessProfile.h"

#ifdef QVX_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

// Entry i of names and passwords belongs to the same user, and the vectors keep the order in which
// the entries went into the lists, so one index yields a matching pair.
struct SUsers {
    std::vector<std::u16string> names;
    std::vector<std::u16string> passwords;
    CAccessLists lists;
    CAccessProfile profile;

    // Only one of the two password fields is set per user: the digest when bDigest is true, the
    // plain text otherwise; the other keeps its default.
    SUsers(int iCount, bool bDigest) : profile(Settings()) {
        SAccessEntries entries;
        for (int i = 0; i < iCount; ++i) {
            names.push_back(UTF8ToWide("user" + std::to_string(i)));
            // The factor makes the numbers differ in length as well as value: user 3 gets
            // "password-23757", user 999 "password-7911081".
            passwords.push_back(UTF8ToWide("password-" + std::to_string(i * 7919)));
            SAccessUser user;
            user.wstrName = names.back();
            if (bDigest) {
                std::string digest;
                GetMD5Hex(passwords.back().c_str(), 1, digest);
                user.wstrPasswordDigest = UTF8ToWide(digest);
            } else {
                user.wstrPassword = passwords.back();
            }
            entries.users.push_back(user);
        }
        lists.ReplaceEntries(entries);
    }

    // Static because the constructor's initialiser list calls it while the object is still being
    // built.
    static SAccessFileSettings Settings() {
        SAccessFileSettings settings;
        return settings;
    }
};

void BM_Login(benchmark::State& state, bool bDigest) {
    // Built before the timed loop, so making the users and their digests is not measured.
    SUsers users(static_cast<int>(state.range(0)), bDigest);
    size_t i = 0;
    for (auto _ : state) {
        const bool bPassed = CheckConversationUserPassword(EConversationClass::Remote, users.names[i],
                                                           users.passwords[i], users.lists, users.profile);
        benchmark::DoNotOptimize(bPassed);
        // Wraps after the last user: with 10 users the index runs 0 to 9, then 0 again.
        if (++i == users.names.size()) i = 0;
    }
    // One iteration is one login, so the reported items per second are logins per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_LoginPlain(benchmark::State& state) {
    BM_Login(state, false);
}
void BM_LoginDigest(benchmark::State& state) {
    BM_Login(state, true);
}
BENCHMARK(BM_LoginPlain)->Name("Login/Plain")->Arg(10)->Arg(1000);
BENCHMARK(BM_LoginDigest)->Name("Login/Digest")->Arg(10)->Arg(1000);

void BM_OursMD5Hex(benchmark::State& state) {
    // The lists are not used here; false skips making digests that only they would hold.
    SUsers users(static_cast<int>(state.range(0)), false);
    size_t i = 0;
    std::string digest;
    for (auto _ : state) {
        GetMD5Hex(users.passwords[i].c_str(), 1, digest);
        benchmark::DoNotOptimize(digest.data());
        if (++i == users.names.size()) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OursMD5Hex)->Name("Ours/MD5Hex")->Arg(10)->Arg(1000);

#ifdef QVX_BENCH_OPENSSL
void BM_OpenSSLMD5Hex(benchmark::State& state) {
    SUsers users(static_cast<int>(state.range(0)), false);
    std::vector<std::string> utf8;
    // Converted ahead of the loop, so the timing covers only the digest and its hexadecimal form.
    for (const std::u16string& password : users.passwords) utf8.push_back(WideToUTF8(password));
    EVP_MD_CTX* pContext = EVP_MD_CTX_new();
    size_t i = 0;
    for (auto _ : state) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int uLength = 0;
        // Starts a new digest in the one context that all iterations share, so it must precede
        // each update.
        EVP_DigestInit_ex(pContext, EVP_md5(), nullptr);
        EVP_DigestUpdate(pContext, utf8[i].data(), utf8[i].size());
        EVP_DigestFinal_ex(pContext, digest, &uLength);
        static constexpr char kHex[] = "0123456789ABCDEF";
        char hex[2 * EVP_MAX_MD_SIZE];
        for (unsigned int j = 0; j < uLength; ++j) {
            // High half first: byte 0xAB gives index 10, 'A', then 11, 'B'. MD5's 16 bytes fill 32
            // characters, with no terminating zero.
            hex[2 * j] = kHex[digest[j] >> 4];
            hex[2 * j + 1] = kHex[digest[j] & 15];
        }
        benchmark::DoNotOptimize(hex);
        if (++i == utf8.size()) i = 0;
    }
    EVP_MD_CTX_free(pContext);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenSSLMD5Hex)->Name("OpenSSL/MD5Hex")->Arg(10)->Arg(1000);
#endif

}  // namespace

BENCHMARK_MAIN();
