// Command-line configuration; see parse_options.h.
#include "runtime/parse_options.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/process_log.h"
#include "core/url_text.h"

namespace {

// Longest URL part of a source spec; longer ones are refused, not cut.
constexpr size_t SOURCE_URL_MAX = 1023;
// The overlong-path message has always named this number; the limit itself is CONFIG_PATH_MAX.
constexpr int CONFIG_PATH_MAX_REPORTED = 3996;

// Numbering starts above the range of a char, so a long option's code cannot collide with a short
// option letter in the switch of parseOptions.
enum long_option_t {
    OPT_CONFIG_PATH = 1000,
    OPT_TESTING,
    OPT_COREDUMP,
};

// With a null flag pointer getopt_long returns the fourth field, which the switch then handles.
// The all-zero row ends the table and must stay last.
const option kLongOptions[] = {
    {"config_path", required_argument, nullptr, OPT_CONFIG_PATH},
    {"TESTING", no_argument, nullptr, OPT_TESTING},
    {"COREDUMP", no_argument, nullptr, OPT_COREDUMP},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number within [lo, hi]; false for empty text, trailing characters or overflow.
bool parse_number(const char* text, long long lo, long long hi, long long* out) {
    if (text == nullptr || *text == '\0')
        return false;
    // strtoll reports overflow through errno but does not clear it on success, so a stale value
    // would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    // "12x" stops at 'x' and is refused, as is "11" when hi is 10. Leading blanks and a sign are
    // accepted, because strtoll skips them.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Leading decimal u32 of `p` (digits only); advances `p` past it.
bool read_u32(const char** p, uint32_t* out) {
    // Works on a copy, so that a failure leaves both the caller's position and `out` unchanged.
    const char* s = *p;
    if (*s < '0' || *s > '9')
        return false;
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9') {
        // v is at most UINT32_MAX before this step, so the 64-bit result cannot overflow. For
        // "4294967296" the tenth digit gives 429496729 * 10 + 6, one above the limit, and the
        // number is refused.
        v = v * 10 + (unsigned long long)(*s - '0');
        if (v > UINT32_MAX)
            return false;
        s++;
    }
    *out = (uint32_t)v;
    *p = s;
    return true;
}

// `fmt` must hold exactly one %s, which takes `arg`. exit does not unwind the stack, so callers
// free what their locals own before calling.
[[noreturn]] void exit_with(const char* fmt, const char* arg) {
    fprintf(stderr, fmt, arg);
    fflush(stderr);
    exit(1);
}

// Resetting the pointer keeps a later parseOptions, which starts by deleting the record, from
// freeing it twice.
void drop_config() {
    delete GlobalCTX::st_config;
    GlobalCTX::st_config = nullptr;
}

}  // namespace

int parseSourceSpec(ServerAddrInfo* addr, const char* spec) {
    if (addr == nullptr || spec == nullptr)
        return 0;
    const char* p = spec;
    uint32_t uid = 0, level = 0;
    // The order of the tests matters: a colon is looked at only after digits were read, and a text
    // that ends early fails there before anything beyond its terminator is read.
    if (!read_u32(&p, &uid) || *p++ != ':' || !read_u32(&p, &level) || *p++ != ':')
        return 0;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        p++;
    // The URL ends at the first whitespace and the rest is ignored: "7:3: URL rest" gives uid 7,
    // level 3 and "URL". 1023 characters still pass, 1024 do not.
    size_t len = strcspn(p, " \t\n\r\f\v");
    if (len == 0 || len > SOURCE_URL_MAX)
        return 0;
    std::string url(p, len);
    if (addr->parseUrl(url.c_str()) != 1)
        return 0;
    // Stored only once the URL has parsed, so a refused spec does not set these two fields here.
    addr->uid = uid;
    addr->compressionLevel = level;
    return 1;
}

void printUsage(const char* prog) {
    printf("Usage: %s [options]\n", prog != nullptr ? prog : "ferrowd");
    static const char* const kLines[] = {
        "Options:",
        "-d <destination-url>",
        "-s <uid:compression-level:source-url>",
        "-b <BDB uid>",
        "-p <sockets path>",
        "-O <log file name(full path)>",
        "-L <debug level 'crit', 'error', 'warn', 'info' or 'debug' (default is 'warn')>",
        "-C if exists write to CCS",
        "-c <no of connection to dst used per RDB-sync, default = 2>",
        "-m <len> maximum bulk length to allow when composing a RESTORE payload",
        "-U unhide dst connection (to produce global stats)",
        "-G <Gradual full-sync mode auto/enabled/disabled default is auto>",
        "-R use restore commands while parsing rdb section (instead of type-specific commands)",
        "-N use H/INCRBY and H/INCRBYFLOAT instead of H/SET command when possible\n",
        "-F Do not perform flush on full sync\n",
        "-T remove tag from hash keys\n",
        "--ephemeral_config_path <path>  path of ephemeral configuration files (default: /etc/opt/norvane)",
        "--TESTING enable testing mode",
        "--COREDUMP enable coredump creation upon crash",
    };
    // Entries that end in their own newline are followed by a blank line in the output.
    for (const char* line : kLines)
        printf("%s\n", line);
    fflush(stdout);
}

// Starts from a fresh record, lets the options overwrite it, fills the socket path defaults,
// validates, and only then opens the log. Log settings and the gradual mode wait in locals until
// validation has passed.
int parseOptions(int argc, char** argv) {
    delete GlobalCTX::st_config;
    GlobalCTX::st_config = new GlobalConfig();
    GlobalConfig* cfg = GlobalCTX::st_config;
    int logLevel = LVL_INFO;
    int logKind = LOG_KIND_STDERR;
    std::string logPath;
    uint32_t gradualMode = GRADUAL_AUTO;
    bool dstSeen = false;
    const char* prog = argc > 0 ? argv[0] : "ferrowd";

    optind = 0;  // a full rescan, also when called more than once
    int opt;
    // A colon after a letter means that the option takes a value, delivered in optarg. A new
    // letter needs both an entry here and a case below, or it ends in the default branch.
    while ((opt = getopt_long(argc, argv, "a:s:d:b:p:O:L:G:c:v:m:CRUFTENJ", kLongOptions, nullptr)) != -1) {
        long long n = 0;
        switch (opt) {
            case 'a':
                cfg->key_prefix = std::string(optarg);
                break;
            case 's': {
                auto src = std::make_unique<ServerAddrInfo>();
                if (parseSourceSpec(src.get(), optarg) != 1) {
                    // exit_with never returns, so the unique_ptr's destructor would not run; the
                    // object is freed by hand first. The message prints the masked spec because a
                    // URL can carry a password.
                    src.reset();
                    exit_with("problem with input src: '%s'\n", url_mask_password(optarg).c_str());
                }
                // On success the record keeps the raw pointer, hence the release below. On failure
                // the object still belongs to `src`.
                if (addSrc(cfg, src.get()) != 1) {
                    src.reset();
                    exit_with("problem with duplicate input src uids: '%s'\n", url_mask_password(optarg).c_str());
                }
                src.release();  // owned by the record now
                break;
            }
            case 'd':
                // Tested before the value is parsed, so a second -d ends the process even when it
                // repeats the first one.
                if (dstSeen)
                    exit_with("%s", "only single destination can be specified\n");
                dstSeen = true;
                if (cfg->setDestination(optarg) != 1)
                    exit_with("problem with input dst: '%s'\n", url_mask_password(optarg).c_str());
                break;
            case 'b':
                // Zero is refused, and the INT32_MAX bound means the cast to uint32_t loses
                // nothing.
                if (!parse_number(optarg, 1, INT32_MAX, &n))
                    exit_with("problem with bdb uid: '%s'\n", optarg);
                ccs_uid_init(&cfg->bdb_uid, (uint32_t)n);
                break;
            case 'p': {
                std::string dir(optarg);
                // This test has to precede dir.back(), which is undefined on an empty string.
                if (dir.empty()) {
                    // No directory: the default socket paths apply.
                    cfg->ccs_unix_sock_path.clear();
                    cfg->brn_unix_sock_prefix.clear();
                    break;
                }
                // "run" and "run/" both become "run/", so the two socket names can simply be
                // appended.
                if (dir.back() != '/')
                    dir += '/';
                cfg->ccs_unix_sock_path = dir + "vantrel-ccs.sock";
                cfg->brn_unix_sock_prefix = dir + "vantrel-brontel-";
                break;
            }
            case 'O':
                // The last -O wins, so going back to standard error also clears a path left by an
                // earlier one.
                if (optarg[0] == '\0' || strcmp(optarg, "stderr") == 0) {
                    logKind = LOG_KIND_STDERR;
                    logPath.clear();
                } else {
                    logKind = LOG_KIND_FILE;
                    logPath = optarg;
                }
                break;
            case 'L':
                // An unknown level is not fatal: the message is printed, the level becomes
                // LVL_ERROR and parsing goes on.
                if (!log_level_from_name(optarg, &logLevel)) {
                    fprintf(stderr, "Invalid log level specified, resorting to 'error'");
                    logLevel = LVL_ERROR;
                }
                break;
            case 'G':
                // Case does not matter. An unknown word only prints the message and keeps the mode
                // chosen so far, GRADUAL_AUTO if there was no earlier -G.
                if (strcasecmp(optarg, "auto") == 0)
                    gradualMode = GRADUAL_AUTO;
                else if (strcasecmp(optarg, "enabled") == 0)
                    gradualMode = GRADUAL_ENABLED;
                else if (strcasecmp(optarg, "disabled") == 0)
                    gradualMode = GRADUAL_DISABLED;
                else
                    fprintf(stderr, "Gradual full-sync mode, pls specify auto, enabled or disabled");
                break;
            case 'c':
                if (!parse_number(optarg, 1, 10, &n))
                    exit_with("problem with -c parameter(should be a positive number): '%s'\n", optarg);
                cfg->n_rdbDstSockets = (uint32_t)n;
                break;
            case 'v':
                if (!parse_number(optarg, 1, 1000000, &n))
                    exit_with("problem with crdb_config_version (-v): '%s'\n", optarg);
                cfg->crdb_config_version = (uint32_t)n;
                break;
            case 'm':
                // The bounds span the whole type, so only malformed or overflowing text is refused
                // here; zero and negative lengths reach the record.
                if (!parse_number(optarg, LLONG_MIN, LLONG_MAX, &n))
                    exit_with("problem with max bulk length (-m): '%s'\n", optarg);
                cfg->max_bulk_len = (int64_t)n;
                break;
            case OPT_CONFIG_PATH: {
                size_t len = strlen(optarg);
                // Unlike the failures above, this one returns to the caller with its own code, so
                // the record must be dropped first.
                if (len > CONFIG_PATH_MAX) {
                    fprintf(stderr,
                            "path is longer than expected, got '%s' with %ld chars, which is longer than max value "
                            "(%d)\n",
                            optarg, (long)len, CONFIG_PATH_MAX_REPORTED);
                    drop_config();
                    return EXIT_CONFIG_PATH_TOO_LONG;
                }
                cfg->config_path = optarg;
                break;
            }
            case OPT_TESTING:
            case OPT_COREDUMP:
                break;  // applied by the start-up after the configuration is read
            case 'C':
                cfg->ccsLog = true;
                break;
            case 'R':
                cfg->try_rdb_restore = true;
                break;
            case 'U':
                cfg->unhide_dst_conn = true;
                break;
            case 'F':
                // The switch works in reverse: giving -F turns the flush off, while the other
                // plain switches turn something on.
                cfg->perform_flushdb_on_full_sync = false;
                break;
            case 'T':
                cfg->remove_tag_from_hash_and_index_name = true;
                break;
            case 'E':
                cfg->crdt_causal_consistency = true;
                break;
            case 'N':
                cfg->numeric_as_counter = true;
                break;
            case 'J':
                cfg->generate_text_monitor = true;
                break;
            // getopt_long returns '?' for an unknown option or a missing value, and both end here.
            default:
                fprintf(stderr, "invalid option\n\n");
                fflush(stderr);
                printUsage(prog);
                exit(1);
        }
    }

    // Done after the loop, so an absent -p and an empty one get the same defaults, and
    // validateConfig sees the final paths.
    if (cfg->ccs_unix_sock_path.empty())
        cfg->ccs_unix_sock_path = DEFAULT_CCS_UNIX_SOCK_PATH;
    if (cfg->brn_unix_sock_prefix.empty())
        cfg->brn_unix_sock_prefix = DEFAULT_BRN_UNIX_SOCK_PREFIX;

    // Null means that the configuration is accepted; otherwise the result is the text to print.
    if (const char* problem = validateConfig(cfg)) {
        fprintf(stderr, "\n%s\n", problem);
        fflush(stderr);
        printUsage(prog);
        drop_config();
        return 1;
    }

    open_process_log(logLevel, logKind, logPath);

    // Written after validateConfig has run, so a check of this mode added there would see the
    // record's initial value, not the one from -G.
    cfg->gradul_full_sync_mode = gradualMode;
    return 0;
}
