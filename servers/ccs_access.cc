// Store password, blocking store connection and argument arrays.
#include "servers/ccs_access.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "hiredis-wrapper/hiredis-utils.h"
#include "infra/log.h"
#include "core/GlobalCTX.h"

namespace {

const char kPswPrefix[] = "requirepass ";
// Leaves out the terminator, giving 12, so the value starts at line + 12.
constexpr size_t kPswPrefixLen = sizeof(kPswPrefix) - 1;

}  // namespace

int get_ccs_password_from(const char* dir, char* buf, size_t size) {
    brontel_assert(buf && size > 0);
    buf[0] = '\0';
    char path[4096];
    int n = snprintf(path, sizeof(path), "%s/ccs-auth.conf", dir ? dir : "");
    if (n < 0 || (size_t)n >= sizeof(path)) {
        // A cut path would name another file; refuse it rather than read the wrong one.
        BLOG_ERROR("path of ccs-auth.conf is longer than %zu chars\n", sizeof(path) - 1);
        return -1;
    }
    FILE* f = fopen(path, "r");
    if (!f) {
        BLOG_INFO("Failed to open ccs-auth.conf, assuming no password is required.\n");
        return 0;
    }
    // Lines are read at most 108 characters at a time.
    char line[109];
    // Stays -1 when the loop ends without a matching line.
    int rc = -1;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, kPswPrefix, kPswPrefixLen) != 0) continue;
        const char* value = line + kPswPrefixLen;
        const char* nl = strchr(value, '\n');
        // The newline proves that the whole value was read. With 108 characters a read, 12 for the
        // prefix and 1 for the newline, a password of up to 95 characters fits; a longer one, or a
        // last line without a newline, ends here with buf still empty.
        if (!nl) {
            BLOG_CRIT("problem in extracting ccs psw (missing '\\n')\n");
            rc = -3;
            break;
        }
        size_t len = (size_t)(nl - value);
        // One byte is kept for the terminator: a size of 101 holds at most 100 characters.
        if (len >= size) len = size - 1;
        memcpy(buf, value, len);
        buf[len] = '\0';
        rc = 0;
        break;
    }
    // The line buffer held the password, and explicit_bzero is not optimized away as a plain
    // memset could be.
    explicit_bzero(line, sizeof(line));
    fclose(f);
    return rc;
}

int get_ccs_password(char* buf, size_t size) {
    const GlobalConfig* cfg = GlobalCTX::st_config;
    // Before a configuration is set, the default directory is used.
    return get_ccs_password_from(cfg ? cfg->config_path.c_str() : DEFAULT_CONFIG_PATH, buf, size);
}

int ccsConnect(bool use_ccs, const char* path, redisContext** ctx) {
    if (!use_ccs) {
        BLOG_ERROR("Flow should not get to ccsConnect hence ccs flag is off\n");
        if (*ctx) redisFree(*ctx);
        *ctx = nullptr;
        return 0;
    }
    char psw[CCS_PSW_BUF_SIZE];
    int rc = get_ccs_password(psw, sizeof(psw));
    if (*ctx) {
        redisFree(*ctx);
        *ctx = nullptr;
    }
    // An unreadable password ends the attempt before any connection is made; a missing file gives
    // 0 and an empty password, so it goes on.
    if (rc != 0) {
        explicit_bzero(psw, sizeof(psw));
        return 0;
    }
    // Connecting may take 1.5 seconds; once connected, the limit becomes 5 seconds for commands,
    // AUTH included.
    struct timeval connect_tv = {1, 500000};
    redisContext* c = redisConnectUnixWithTimeout(path, connect_tv);
    if (!c) {
        BLOG_ERROR("fail to create redis contex for ccs\n");
        explicit_bzero(psw, sizeof(psw));
        return 0;
    }
    if (!(c->flags & REDIS_CONNECTED)) {
        redisFree(c);
        BLOG_ERROR("fail to connect to ccs\n");
        explicit_bzero(psw, sizeof(psw));
        return 0;
    }
    if (c->err) BLOG_ERROR("connect to ccs with error: %s\n", c->errstr);
    struct timeval cmd_tv = {5, 0};
    redisSetTimeout(c, cmd_tv);
    // An empty password means the store asks for none, so AUTH is skipped and the caller takes
    // ownership of the context here.
    if (!psw[0]) {
        *ctx = c;
        return 1;
    }
    const char* argv[2] = {"AUTH", psw};
    size_t argvlen[2] = {4, strlen(psw)};
    redisReply* reply = static_cast<redisReply*>(redisCommandArgv(c, 2, argv, argvlen));
    // Wiped as soon as the command has returned, ahead of the branches below, so each way out is
    // covered.
    explicit_bzero(psw, sizeof(psw));
    if (reply && reply->type == REDIS_REPLY_STATUS) {
        freeReplyObject(reply);
        *ctx = c;
        return 1;
    }
    if (c->err) BLOG_ERROR("ccs auth with error: %s\n", c->errstr);
    const char* why = !reply                             ? "reply is NULL "
                      : reply->type == REDIS_REPLY_ERROR ? (reply->str ? reply->str : "")
                                                         : "unexpected reply type)";
    BLOG_CRIT("ccsConnect: authentication failed (psw = %s, reply = %s)\n", SECRET_MASK, why);
    if (reply) freeReplyObject(reply);
    redisFree(c);
    return 0;
}

// The texts are not copied. The capacity is checked before the first write, so a result of -1
// leaves both arrays untouched.
int vectorToArgv(const std::vector<std::string>& v, const char** argv, size_t* argvlen, size_t capacity) {
    if (v.size() > capacity) return -1;
    for (size_t i = 0; i < v.size(); ++i) {
        argv[i] = v[i].data();
        argvlen[i] = v[i].size();
    }
    return (int)v.size();
}
