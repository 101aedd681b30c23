// Endpoint addresses: URL grammar, password masking, versions, copies, resolution retries through
// the resolver seam (no name ever reaches DNS) and connects against a real redis-server.
#include <arpa/inet.h>
#include <event2/event.h>
#include <gtest/gtest.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/ServerAddrInfo.h"
#include "core/url_text.h"
#include "tests/support/redis_server.h"

namespace {

// ---- URL grammar -------------------------------------------------------------------------

struct UrlCase {
    std::string name;
    std::string url;
    // When this is false, the loop does not read the expected fields after it, so failing rows
    // leave them blank.
    bool ok;
    std::string service, user, psw, domain;
    int port;
};

TEST(ServerAddrUrl, Table) {
    const std::string pw99(99, 'p');
    const std::string pw100(100, 'p');
    // Three URL characters decode to one byte, so enc99 is 297 characters long but decodes to a
    // 99-byte password, the longest one accepted.
    std::string enc99, enc100;
    for (int i = 0; i < 99; i++)
        enc99 += "%41";
    enc100 = enc99 + "%41";  // 300 characters: longer than the password field of the pattern
    const std::string host299(299, 'h');
    const std::string svc49(49, 's');
    const std::string usr49(49, 'u');
    // The length limits come in pairs, one row at the longest accepted size and one a byte longer:
    // 99 for the password, 299 for the host, 49 for the scheme and the user. A text that is too
    // long is refused, not cut.
    const std::vector<UrlCase> cases = {
        {"plain", "redis://h:6379", true, "redis", "", "", "h", 6379},
        {"no port", "redis://h", false, "", "", "", "", 0},
        {"user without password", "redis://user@h:6379", false, "", "", "", "", 0},
        {"escaped at in password", "redis://:p%40ss@h:6379", true, "redis", "", "p@ss", "h", 6379},
        {"empty password", "redis://:@h:6379", true, "redis", "", "", "h", 6379},
        {"empty password bracketed", "redis://:@[::1]:7", true, "redis", "", "", "::1", 7},
        {"ipv6 bracketed", "peer://[::1]:6379", true, "peer", "", "", "::1", 6379},
        {"ipv6 bare", "peer://::1:6379", false, "", "", "", "", 0},
        {"user and password", "redis://u:pw@h:1", true, "redis", "u", "pw", "h", 1},
        {"user and password ipv6", "redis://u:pw@[fe80::1]:2", true, "redis", "u", "pw", "fe80::1", 2},
        {"password only ipv6", "redis://:pw@[::1]:3", true, "redis", "", "pw", "::1", 3},
        {"escapes either case", "redis://:%41%6a%2F@h:4", true, "redis", "", "Aj/", "h", 4},
        {"bad escapes kept", "redis://:%zz%4@h:5", true, "redis", "", "%zz%4", "h", 5},
        {"trailing after port", "redis://h:6379/0?x", true, "redis", "", "", "h", 6379},
        {"99-byte password", "redis://:" + pw99 + "@h:6", true, "redis", "", pw99, "h", 6},
        {"100-byte password", "redis://:" + pw100 + "@h:6", false, "", "", "", "", 0},
        {"99 escaped bytes", "redis://:" + enc99 + "@h:6", true, "redis", "", std::string(99, 'A'), "h", 6},
        {"100 escaped bytes", "redis://:" + enc100 + "@h:6", false, "", "", "", "", 0},
        {"299-char host", "redis://" + host299 + ":8", true, "redis", "", "", host299, 8},
        {"300-char host", "redis://" + host299 + "h:8", false, "", "", "", "", 0},
        {"49-char scheme", svc49 + "://h:9", true, svc49, "", "", "h", 9},
        {"50-char scheme", svc49 + "s://h:9", false, "", "", "", "", 0},
        {"49-char user", "redis://" + usr49 + ":pw@h:9", true, "redis", usr49, "pw", "h", 9},
        {"50-char user", "redis://" + usr49 + "u:pw@h:9", false, "", "", "", "", 0},
        {"port zero", "redis://h:0", false, "", "", "", "", 0},
        {"port too big", "redis://h:65536", false, "", "", "", "", 0},
        {"port max", "redis://h:65535", true, "redis", "", "", "h", 65535},
        {"negative port", "redis://h:-1", false, "", "", "", "", 0},
        {"port not a number", "redis://h:x", false, "", "", "", "", 0},
        {"empty host", "redis://:6379", false, "", "", "", "", 0},
        {"no scheme", "h:6379", false, "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        ServerAddrInfo a;
        ASSERT_EQ(c.ok ? 1 : 0, a.parseUrl(c.url.c_str())) << c.name;
        // The record is new for each row, so a refused URL must leave it with its initial values:
        // empty texts and port -1.
        if (!c.ok) {
            EXPECT_STREQ("", a.domain) << c.name;
            EXPECT_STREQ("", a.service) << c.name;
            EXPECT_EQ(-1, a.port) << c.name;
            continue;
        }
        EXPECT_EQ(c.service, a.service) << c.name;
        EXPECT_EQ(c.user, a.user) << c.name;
        EXPECT_EQ(c.psw, a.psw) << c.name;
        EXPECT_EQ(c.domain, a.domain) << c.name;
        EXPECT_EQ(c.port, a.port) << c.name;
    }
    ServerAddrInfo a;
    EXPECT_EQ(0, a.parseUrl(nullptr));
}

TEST(ServerAddrUrl, FailedParseClearsOnlyPassword) {
    ServerAddrInfo a;
    ASSERT_EQ(1, a.parseUrl("redis://:secret@h:1"));
    // This URL has no port, so it is refused. The endpoint of the earlier successful parse stays
    // in place, but the old password is gone, so the record cannot be reused for a login after a
    // failed parse.
    EXPECT_EQ(0, a.parseUrl("redis://other"));
    EXPECT_STREQ("", a.psw);
    EXPECT_STREQ("h", a.domain);
    EXPECT_EQ(1, a.port);
}

TEST(UrlText, DecodeAndMask) {
    // Room for seven characters and the terminating zero, which puts the limit between the
    // 7-character and the 8-character input below.
    char out[8];
    EXPECT_EQ(3, url_decode("a%20b", out, sizeof(out)));
    EXPECT_STREQ("a b", out);
    EXPECT_EQ(7, url_decode("1234567", out, sizeof(out)));
    // A result that does not fit is reported as -1 with an empty output, so a caller never sees
    // the first part of a cut text.
    EXPECT_EQ(-1, url_decode("12345678", out, sizeof(out)));
    EXPECT_STREQ("", out);
    // A percent sign without two hex digits after it is copied as it stands, also at the very end
    // of the input, where decoding must not read past the terminator.
    EXPECT_EQ(1, url_decode("%", out, sizeof(out)));
    EXPECT_STREQ("%", out);
    EXPECT_EQ(2, url_decode("%4", out, sizeof(out)));
    EXPECT_STREQ("%4", out);

    // The password runs to the last at sign, so "p@ss" is hidden whole. With no colon in front of
    // the at sign, the entire user part is masked, since it may be the password. A text without
    // "://" is masked from its first colon: "3:0:secret@h" becomes "3:****@h".
    const std::vector<std::pair<std::string, std::string>> masks = {
        {"redis://h:1", "redis://h:1"},
        {"redis://:secret@h:1", "redis://:****@h:1"},
        {"redis://user:secret@h:1", "redis://user:****@h:1"},
        {"redis://:@h:1", "redis://:****@h:1"},
        {"redis://secret@h:1", "redis://****@h:1"},
        {"redis://:p@ss@h:1", "redis://:****@h:1"},
        {"3:0:redis://:secret@h:1", "3:0:redis://:****@h:1"},
        {"3:0:secret@h", "3:****@h"},
    };
    for (const auto& m : masks)
        EXPECT_EQ(m.second, url_mask_password(m.first.c_str())) << m.first;
}

// ---- versions, copies, comparison ---------------------------------------------------------

TEST(RedisVersion, ParseTable) {
    struct Case {
        std::string text;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"6.0.20", 98324},
        {"redis_version:6.0.20", 98324},
        {"0.9.1", 0},
        {"6.0.", 0},
        {"6.0", 0},
        {"20", 0},
        {"", 0},
        {"x.y.z", 0},
        {"7.2.4\r", 0},
        {"1.2.3.4", redis_version_make(2, 3, 4)},
        {"6-0-20", 98324},
        {"6.0.200", redis_version_make(6, 0, 127)},
        {"6.300.1", redis_version_make(6, 127, 1)},
        {"99999999999999999999.1.1", redis_version_make(127, 1, 1)},
        {"6..1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, redis_vession_from_string(c.text.data(), c.text.size())) << c.text;
    EXPECT_EQ(0u, redis_vession_from_string(nullptr, 0));
    // Only the given length is read.
    EXPECT_EQ(98324u, redis_vession_from_string("6.0.20xyz", 6));
}

TEST(RedisVersion, MakeClampsAndKeepsOrder) {
    EXPECT_EQ(98324u, redis_version_make(6, 0, 20));
    EXPECT_EQ(redis_version_make(1, 127, 0), redis_version_make(1, 128, 0));
    // Clamping keeps a large part from spilling into the next one: 6.0.200 becomes 6.0.127, or
    // 98431, one below 6.1.0 at 98432. Without it, 200 would carry over and sort above 6.1.0.
    EXPECT_LT(redis_version_make(6, 0, 200), redis_version_make(6, 1, 0));
    EXPECT_LT(redis_version_make(6, 200, 0), redis_version_make(7, 0, 0));
    EXPECT_EQ(redis_version_make(127, 127, 127), redis_version_make(500, 500, 500));
}

TEST(ServerAddrInfo, SetVersionCopyCompare) {
    ServerAddrInfo a;
    EXPECT_EQ(1, a.setVersion("redis_version:6.0.20"));
    EXPECT_EQ(98324u, a.redis_version);
    EXPECT_EQ("6.0.20", a.redis_version_str);
    EXPECT_EQ("6.0", a.redis_major_minor_version_str);
    // A text that does not parse returns 0 and keeps the version set before, so a bad reply does
    // not erase a known version.
    EXPECT_EQ(0, a.setVersion("6.0."));
    EXPECT_EQ(98324u, a.redis_version);
    EXPECT_EQ(0, a.setVersion(nullptr));

    ASSERT_EQ(1, a.parseUrl("redis://u:pw@host:7000"));
    snprintf(a.hslot_str, sizeof(a.hslot_str), "0-8191");
    snprintf(a.ip_addr, sizeof(a.ip_addr), "10.1.2.3");
    a.uid = 3;
    a.compressionLevel = 4;
    a.ai_family = AF_INET;
    a.addr32bit = 77;
    a.used_memory = 1234;
    a.pems = std::make_shared<SslConfig>("k", "c", "ca");
    snprintf(a.replication_tls_sni, sizeof(a.replication_tls_sni), "sni.example");
    a.mDomainIsIP = false;

    // The copy takes over the endpoint, credentials, TLS record and version, but addr32bit and
    // used_memory start again from 0 in it.
    ServerAddrInfo b(a);
    EXPECT_STREQ("host", b.domain);
    EXPECT_STREQ("redis", b.service);
    EXPECT_STREQ("u", b.user);
    EXPECT_STREQ("pw", b.psw);
    EXPECT_STREQ("10.1.2.3", b.ip_addr);
    EXPECT_STREQ("0-8191", b.hslot_str);
    EXPECT_STREQ("sni.example", b.replication_tls_sni);
    EXPECT_EQ(7000, b.port);
    EXPECT_EQ(3u, b.uid);
    EXPECT_EQ(4u, b.compressionLevel);
    EXPECT_EQ(AF_INET, b.ai_family);
    // The TLS record is shared, not duplicated: both addresses point to the same SslConfig, which
    // the pointer comparison relies on below.
    EXPECT_EQ(a.pems.get(), b.pems.get());
    EXPECT_FALSE(b.mDomainIsIP);
    EXPECT_EQ(98324u, b.redis_version);
    EXPECT_EQ("6.0.20", b.redis_version_str);
    EXPECT_EQ(0u, b.addr32bit);
    EXPECT_EQ(0u, b.used_memory);
    // Equal although addr32bit and used_memory differ between the two, so compare does not look at
    // them.
    EXPECT_EQ(0, a.compare(b));

    ServerAddrInfo c;
    c.redis_version = 5;
    c.redis_version_str = "stale";
    // Assigning a new record must also overwrite the version with its empty state. Otherwise the
    // version of the previous server would remain attached to a different address.
    c = ServerAddrInfo();
    EXPECT_EQ(0u, c.redis_version);
    EXPECT_EQ("", c.redis_version_str);

    struct Diff {
        const char* name;
        // The lambdas in the table capture nothing, so they convert to this plain function
        // pointer.
        void (*change)(ServerAddrInfo*);
        int bits;
    };
    // The result is a bit set: 1 for a changed domain or port, 2 for compression, 4 for TLS, and 7
    // when all three differ. TLS records are compared by identity, so a second SslConfig with the
    // same three texts still counts as a change. A new password gives 0.
    const std::vector<Diff> diffs = {
        {"domain", [](ServerAddrInfo* x) { snprintf(x->domain, sizeof(x->domain), "other"); }, 1},
        {"port", [](ServerAddrInfo* x) { x->port = 7001; }, 1},
        {"compression", [](ServerAddrInfo* x) { x->compressionLevel = 1; }, 2},
        {"tls dropped", [](ServerAddrInfo* x) { x->pems.reset(); }, 4},
        {"tls other record", [](ServerAddrInfo* x) { x->pems = std::make_shared<SslConfig>("k", "c", "ca"); }, 4},
        {"all", [](ServerAddrInfo* x) {
             x->port = 1;
             x->compressionLevel = 0;
             x->pems.reset();
         }, 7},
        {"password and user ignored", [](ServerAddrInfo* x) { snprintf(x->psw, sizeof(x->psw), "new"); }, 0},
    };
    for (const auto& d : diffs) {
        // A new copy per row keeps the change of one row from leaking into the next.
        ServerAddrInfo x(a);
        d.change(&x);
        EXPECT_EQ(d.bits, a.compare(x)) << d.name;
    }
}

// ---- resolution through the seam ----------------------------------------------------------

// Scripted resolver: each call takes the next result code; 0 answers with `answer`.
struct FakeResolver {
    std::vector<int> codes;
    std::vector<addrinfo*> answers;  // one list per successful call, in order
    int calls = 0;
    int frees = 0;
    std::vector<long> sleeps;
    std::vector<std::string> names;
};
// The fake functions have no context argument, so they reach the script of the running test
// through this pointer. It is valid only between SetUp and TearDown of the fixture.
FakeResolver* g_fake = nullptr;

int fake_getaddrinfo(const char* node, const char*, const addrinfo* hints, addrinfo** res) {
    EXPECT_EQ(SOCK_STREAM, hints->ai_socktype);
    EXPECT_EQ(AF_UNSPEC, hints->ai_family);
    g_fake->names.push_back(node);
    int idx = g_fake->calls++;
    // Calls beyond the script get EAI_FAIL, an error that is not retried, so an unexpected extra
    // call ends the resolution and shows up in the call count.
    int rc = idx < (int)g_fake->codes.size() ? g_fake->codes[idx] : EAI_FAIL;
    if (rc == 0) {
        EXPECT_FALSE(g_fake->answers.empty());
        *res = g_fake->answers.front();
        // The list now belongs to the caller, who returns it through fake_freeaddrinfo. Leaving it
        // in answers would make TearDown free it a second time.
        g_fake->answers.erase(g_fake->answers.begin());
    }
    return rc;
}

void free_list(addrinfo* ai) {
    while (ai != nullptr) {
        addrinfo* next = ai->ai_next;
        // The address was allocated as a sockaddr_storage by make_entry, so it must be deleted as
        // that type and not as the sockaddr it is exposed as. Lists from the system resolver must
        // not come here.
        delete reinterpret_cast<sockaddr_storage*>(ai->ai_addr);
        delete ai;
        ai = next;
    }
}

void fake_freeaddrinfo(addrinfo* ai) {
    g_fake->frees++;
    free_list(ai);
}

// Records the requested pause without waiting, which keeps the retry tests fast and lets them
// check the length of the pauses.
void fake_sleep(long nsecs) { g_fake->sleeps.push_back(nsecs); }

// Builds one node in front of next, so nested calls read in list order. For a family other than
// IPv4 or IPv6 the text is ignored and only the family is set, which gives the tests an entry that
// cannot be used.
addrinfo* make_entry(int family, const char* text, addrinfo* next) {
    auto* ss = new sockaddr_storage();
    memset(ss, 0, sizeof(*ss));
    ss->ss_family = (sa_family_t)family;
    if (family == AF_INET)
        inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(ss)->sin_addr);
    else if (family == AF_INET6)
        inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(ss)->sin6_addr);
    auto* ai = new addrinfo();
    memset(ai, 0, sizeof(*ai));
    ai->ai_family = family;
    ai->ai_socktype = SOCK_STREAM;
    ai->ai_addr = reinterpret_cast<sockaddr*>(ss);
    ai->ai_next = next;
    return ai;
}

// Replaces the process-wide resolver for the length of one test. SetUp publishes the script before
// it installs the functions that read it, and TearDown puts the old resolver back before it clears
// the pointer, so the fakes are not left installed without a script.
class AddrResolve : public ::testing::Test {
protected:
    void SetUp() override {
        g_fake = &mFake;
        mOld = addr_resolver_seam_set({fake_getaddrinfo, fake_freeaddrinfo, fake_sleep});
    }
    void TearDown() override {
        addr_resolver_seam_set(mOld);
        // Lists that the test did not consume are still owned by the fixture; consumed ones were
        // removed from answers when they were handed out.
        for (addrinfo* ai : mFake.answers)
            free_list(ai);
        g_fake = nullptr;
    }
    FakeResolver mFake;
    AddrResolverSeam mOld{};
};

TEST_F(AddrResolve, NumericDomainSkipsResolver) {
    // The empty domain is treated like a numeric IPv4 address: it resolves to an empty ip_addr and
    // the resolver is not asked.
    for (const char* d : {"10.0.0.5", ""}) {
        ServerAddrInfo a;
        snprintf(a.domain, sizeof(a.domain), "%s", d);
        EXPECT_EQ(1, a.resolveDomain()) << d;
        EXPECT_STREQ(d, a.ip_addr);
        EXPECT_EQ(AF_INET, a.ai_family);
        EXPECT_TRUE(a.mDomainIsIP);
    }
    EXPECT_EQ(0, mFake.calls);
}

TEST_F(AddrResolve, NameGoesToResolverAndTakesFirstUsableEntry) {
    mFake.codes = {0, 0};
    // The first list starts with an AF_UNIX entry that must be skipped. The IPv6 entry after it
    // wins over the later IPv4 one, so list order decides and not the family.
    mFake.answers = {make_entry(AF_UNIX, "", make_entry(AF_INET6, "::1", make_entry(AF_INET, "127.0.0.1", nullptr))),
                     make_entry(AF_INET, "127.0.0.2", nullptr)};
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "localhost");
    EXPECT_EQ(1, a.resolveDomain());
    EXPECT_STREQ("::1", a.ip_addr);
    EXPECT_EQ(AF_INET6, a.ai_family);
    EXPECT_FALSE(a.mDomainIsIP);
    in6_addr expect;
    inet_pton(AF_INET6, "::1", &expect);
    // The binary form in mNetAddr must match the text in ip_addr; for IPv6 all 16 bytes are
    // compared.
    EXPECT_EQ(0, memcmp(&expect, a.mNetAddr, sizeof(expect)));
    EXPECT_EQ(1, mFake.frees);
    EXPECT_EQ(0, a.selectNextIP());  // the list is never kept

    // resolveDomain asks the resolver again although the record already holds an address;
    // resolveIfNeeded is the call that reuses it.
    EXPECT_EQ(1, a.resolveDomain());
    EXPECT_STREQ("127.0.0.2", a.ip_addr);
    EXPECT_EQ(AF_INET, a.ai_family);
    EXPECT_EQ(2, mFake.calls);

    // A numeric text longer than 49 characters is a name.
    ServerAddrInfo b;
    std::string longNum(50, '1');
    snprintf(b.domain, sizeof(b.domain), "%s", longNum.c_str());
    // The two scripted codes are used up, so this third call gets EAI_FAIL and the resolution
    // fails. The point is that the resolver was asked at all.
    EXPECT_EQ(0, b.resolveDomain());
    EXPECT_EQ(3, mFake.calls);
    EXPECT_EQ(longNum, mFake.names.back());
}

TEST_F(AddrResolve, ListWithoutUsableEntryFails) {
    mFake.codes = {0};
    mFake.answers = {make_entry(AF_UNIX, "", nullptr)};
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "db.internal");
    EXPECT_EQ(0, a.resolveDomain());
    // A failed resolution can leave this marker in ip_addr, so callers must go by the return value
    // and not by whether the text is empty. The list is still given back once.
    EXPECT_STREQ("Unknown AF", a.ip_addr);
    EXPECT_EQ(1, mFake.frees);
}

TEST_F(AddrResolve, RetriesOnlyTryAgainAndSystemErrors) {
    struct Case {
        const char* name;
        std::vector<int> codes;
        int result, calls, sleeps;
    };
    // A pause follows each retryable error, even the tenth and last: ten EAI_AGAIN results make 10
    // calls and 10 pauses, while success on the tenth call makes only 9. A final error such as
    // EAI_FAIL stops at once without a pause, so EAI_AGAIN followed by EAI_FAIL gives 2 calls and
    // 1 pause.
    const std::vector<Case> cases = {
        {"again then success", {EAI_AGAIN, EAI_SYSTEM, 0}, 1, 3, 2},
        {"no such name", {EAI_NONAME}, 0, 1, 0},
        {"fail after again", {EAI_AGAIN, EAI_FAIL}, 0, 2, 1},
        {"always again", std::vector<int>(20, EAI_AGAIN), 0, 10, 10},
        {"success on the tenth", {EAI_AGAIN, EAI_AGAIN, EAI_AGAIN, EAI_AGAIN, EAI_AGAIN, EAI_AGAIN, EAI_AGAIN,
                                  EAI_AGAIN, EAI_AGAIN, 0},
         1, 10, 9},
    };
    for (const auto& c : cases) {
        // Assigning in place resets the counters and keeps the address of mFake, so g_fake stays
        // valid.
        mFake = FakeResolver();
        mFake.codes = c.codes;
        if (c.result == 1)
            mFake.answers = {make_entry(AF_INET, "192.0.2.7", nullptr)};
        ServerAddrInfo a;
        snprintf(a.domain, sizeof(a.domain), "db.internal");
        EXPECT_EQ(c.result, a.resolveDomain()) << c.name;
        EXPECT_EQ(c.calls, mFake.calls) << c.name;
        ASSERT_EQ((size_t)c.sleeps, mFake.sleeps.size()) << c.name;
        // The pauses are in nanoseconds: at least 0.1 seconds and below 0.5 seconds. A range is
        // checked because the exact length is not fixed by the test.
        for (long s : mFake.sleeps) {
            EXPECT_GE(s, 100000000L) << c.name;
            EXPECT_LT(s, 500000000L) << c.name;
        }
        if (c.result == 1) {
            EXPECT_STREQ("192.0.2.7", a.ip_addr) << c.name;
        }
    }
}

TEST_F(AddrResolve, ResolvedOnceUntilForgottenOrRenamed) {
    // The codes are used in this order: the first resolution, the failure after forgetResolution,
    // the retry that succeeds, and the lookup of the renamed copy. The failure takes no list, so
    // three answers serve four calls.
    mFake.codes = {0, EAI_NONAME, 0, 0};
    mFake.answers = {make_entry(AF_INET, "192.0.2.1", nullptr), make_entry(AF_INET, "192.0.2.2", nullptr),
                     make_entry(AF_INET, "192.0.2.3", nullptr)};
    ServerAddrInfo a;
    snprintf(a.domain, sizeof(a.domain), "db.internal");
    EXPECT_FALSE(a.isResolved());
    EXPECT_EQ(1, a.resolveIfNeeded());
    // The second call is answered from the record, which is why the count stays at 1.
    EXPECT_EQ(1, a.resolveIfNeeded());
    EXPECT_EQ(1, mFake.calls);
    EXPECT_TRUE(a.isResolved());

    // Copies carry the resolution.
    ServerAddrInfo copy(a);
    ServerAddrInfo assigned;
    assigned = a;
    EXPECT_EQ(1, copy.resolveIfNeeded());
    EXPECT_EQ(1, assigned.resolveIfNeeded());
    EXPECT_STREQ("192.0.2.1", copy.ip_addr);
    EXPECT_EQ(0, memcmp(a.mNetAddr, copy.mNetAddr, sizeof(a.mNetAddr)));
    EXPECT_EQ(1, mFake.calls);

    // After a failed connect the resolver is asked again; a failed resolution stays unresolved.
    a.forgetResolution();
    EXPECT_EQ(0, a.resolveIfNeeded());
    EXPECT_FALSE(a.isResolved());
    EXPECT_EQ(1, a.resolveIfNeeded());
    EXPECT_STREQ("192.0.2.2", a.ip_addr);
    EXPECT_EQ(3, mFake.calls);
    EXPECT_EQ(1, copy.resolveIfNeeded());  // the copy keeps its own
    EXPECT_EQ(3, mFake.calls);

    // Another host name in the record is not the one resolved.
    snprintf(copy.domain, sizeof(copy.domain), "db2.internal");
    // The record remembers which name it resolved. Writing to domain directly is therefore enough
    // to make the old address stale, without a call to forgetResolution.
    EXPECT_FALSE(copy.isResolved());
    EXPECT_EQ(1, copy.resolveIfNeeded());
    EXPECT_STREQ("192.0.2.3", copy.ip_addr);
    EXPECT_EQ("db2.internal", mFake.names.back());
    EXPECT_EQ(4, mFake.calls);

    // A numeric domain counts as resolved too.
    ServerAddrInfo n;
    snprintf(n.domain, sizeof(n.domain), "10.1.2.3");
    EXPECT_EQ(1, n.resolveIfNeeded());
    EXPECT_TRUE(n.isResolved());
    EXPECT_EQ(4, mFake.calls);
}

// ---- connects against a real server -------------------------------------------------------

// A TCP port on 127.0.0.1 that is bound but not listening: connects to it are refused for as long
// as the object lives.
class ClosedPort {
public:
    // sin_port is left at 0, so the kernel picks a free port and getsockname reads it back. There
    // is no listen call, which is what makes connects fail, while the bind keeps other programs
    // from taking the port. If a step fails, port() stays 0, so tests check it first.
    ClosedPort() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
            getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            mPort = ntohs(sa.sin_port);
    }
    ~ClosedPort() {
        if (mFd >= 0)
            close(mFd);
    }
    int port() const { return mPort; }

private:
    int mFd = -1;
    int mPort = 0;
};

// The address is numeric, so resolveDomain does not need a resolver here. The checks are EXPECT
// and not ASSERT because a fatal assertion cannot be used in a function that returns a value.
ServerAddrInfo loopback_addr(int port) {
    ServerAddrInfo a;
    std::string url = "redis://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(1, a.parseUrl(url.c_str()));
    EXPECT_EQ(1, a.resolveDomain());
    return a;
}

TEST(ServerAddrConnect, BlockingConnect) {
    testsupport::RedisServer server;
    ASSERT_TRUE(server.start());
    ServerAddrInfo a = loopback_addr(server.port());
    redisContext* ctx = nullptr;
    SSL* ssl = nullptr;
    ASSERT_EQ(CONNECT_OK, a.connectRedisCtx(2, 3, nullptr, &ssl, &ctx));
    ASSERT_NE(nullptr, ctx);
    // No TLS record is set on the address, so the connect succeeds without an SSL object.
    EXPECT_EQ(nullptr, ssl);
    auto* r = static_cast<redisReply*>(redisCommand(ctx, "PING"));
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("PONG", r->str);
    freeReplyObject(r);
    int keepAlive = 0;
    socklen_t len = sizeof(keepAlive);
    // Keep-alive is read back from the socket itself, so the test sees what the kernel has and not
    // just what was requested.
    ASSERT_EQ(0, getsockopt(ctx->fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len));
    EXPECT_EQ(1, keepAlive);
    redisFree(ctx);

    ClosedPort closed;
    ASSERT_GT(closed.port(), 0);
    ServerAddrInfo b = loopback_addr(closed.port());
    // The old context was freed above. Clearing the pointer keeps that stale value from being
    // taken for a context left behind by the failing connect.
    ctx = nullptr;
    EXPECT_EQ(CONNECT_FAILED, b.connectRedisCtx(1, 2, nullptr, &ssl, &ctx));
    EXPECT_EQ(nullptr, ctx);
    // The server at a is running, yet with 0 as the second argument the result is CONNECT_IO_ERROR
    // and not CONNECT_FAILED, and again no context is handed out.
    EXPECT_EQ(CONNECT_IO_ERROR, a.connectRedisCtx(1, 0, nullptr, &ssl, &ctx));
    EXPECT_EQ(nullptr, ctx);
}

struct AsyncProbe {
    int connectStatus = -1;
    std::string reply;
    // The callbacks need the loop in order to stop it, and the context's data pointer is their
    // only way to reach it.
    event_base* base = nullptr;
};

TEST(ServerAddrConnect, AsyncConnectOnLibevent) {
    testsupport::RedisServer server;
    ASSERT_TRUE(server.start());
    event_base* base = event_base_new();
    ASSERT_NE(nullptr, base);
    AsyncProbe probe;
    probe.base = base;

    ServerAddrInfo a = loopback_addr(server.port());
    redisAsyncContext* ac = nullptr;
    ASSERT_EQ(CONNECT_OK, a.connectRedisAyncCtx(2, nullptr, nullptr, &ac));
    ASSERT_NE(nullptr, ac);
    // Set before the loop runs, because both callbacks cast this pointer without checking it. The
    // probe must outlive the context.
    ac->data = &probe;
    // Attaching comes before the connect callback is set: hiredis registers for the write event at
    // that moment, and this needs the event library hooks to be in place.
    ASSERT_EQ(REDIS_OK, redisLibeventAttach(ac, base));
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        static_cast<AsyncProbe*>(c->data)->connectStatus = status;
    });
    // The command is queued while the connection is still being made and goes out once it is
    // established, so the test need not wait for the connect callback.
    redisAsyncCommand(
        ac,
        [](redisAsyncContext* c, void* r, void*) {
            auto* p = static_cast<AsyncProbe*>(c->data);
            auto* reply = static_cast<redisReply*>(r);
            // hiredis calls back with a null reply when the connection ends with commands pending.
            // The text is copied because the reply is freed after the callback returns, and the
            // loop is stopped in either case so that the test does not hang.
            if (reply != nullptr && reply->str != nullptr)
                p->reply = reply->str;
            event_base_loopbreak(p->base);
        },
        nullptr, "PING");
    event_base_dispatch(base);
    EXPECT_EQ(REDIS_OK, probe.connectStatus);
    EXPECT_EQ("PONG", probe.reply);
    // Freed before the event base, since the context still has events registered on it.
    redisAsyncFree(ac);

    // A refused port either fails at once or reports the failure to the connect callback.
    ClosedPort closed;
    ServerAddrInfo b = loopback_addr(closed.port());
    AsyncProbe failed;
    failed.base = base;
    ac = nullptr;
    // A non-blocking connect to a closed loopback port may be refused within the call or only
    // later in the loop, depending on the platform, so both outcomes are accepted.
    connect_status_t st = b.connectRedisAyncCtx(1, nullptr, nullptr, &ac);
    if (st == CONNECT_OK) {
        ac->data = &failed;
        ASSERT_EQ(REDIS_OK, redisLibeventAttach(ac, base));
        redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
            auto* p = static_cast<AsyncProbe*>(c->data);
            p->connectStatus = status;
            // Ends the dispatch below once the outcome is known. No command is queued on this
            // context, so no reply callback could stop the loop.
            event_base_loopbreak(p->base);
        });
        event_base_dispatch(base);  // hiredis frees the context after a failed connect
        EXPECT_EQ(REDIS_ERR, failed.connectStatus);
    } else {
        EXPECT_EQ(CONNECT_FAILED, st);
        EXPECT_EQ(nullptr, ac);
    }
    event_base_free(base);
}

}  // namespace
