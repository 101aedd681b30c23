// BaseMainMngr: the store transactions (blocking with one reconnect, or queued on the asynchronous
// connection), the reads of the store when the tree connects (the check that the stored rows match
// the configuration, the stored psync positions, their removal), and the reset of the alerts an
// earlier run left on. Every command goes to the store as an argument vector. Main thread; the
// blocking operations block it while they wait for the store.
#include <hiredis/hiredis.h>
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "managers/BaseSrcMngr.h"
#include "managers/mngr_globals.h"
#include "servers/AsyncCcsWrapper.h"
#include "servers/ReplyHolder.h"
#include "servers/SyncerAlert.h"
#include "servers/alert_delivery.h"
#include "servers/ccs_access.h"

namespace {

using ArgLists = std::vector<std::vector<std::string>>;

// Every text of `args` as one argument (any bytes).
struct Argv {
    // Stores pointers into `args`, not copies: the vector and its strings must outlive this object
    // and stay unchanged. The separate lengths let an argument contain spaces or zero bytes.
    explicit Argv(const std::vector<std::string>& args) {
        for (const std::string& a : args) {
            ptrs.push_back(a.data());
            lens.push_back(a.size());
        }
    }
    int count() const { return (int)ptrs.size(); }
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
};

// The caller owns the reply and has to free it, here by giving it to a ReplyHolder. It is null
// when the connection fails; `ctx` must not be null.
redisReply* commandArgv(redisContext* ctx, const std::vector<std::string>& args) {
    Argv a(args);
    return static_cast<redisReply*>(redisCommandArgv(ctx, a.count(), a.ptrs.data(), a.lens.data()));
}

// "multi", the lists in order, "exec".
ArgLists transaction(const ArgLists& commands) {
    ArgLists all;
    all.reserve(commands.size() + 2);
    all.push_back({"multi"});
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back({"exec"});
    return all;
}

// Guards the use of str and len: nil, integer and error replies are turned away along with a null
// pointer.
bool isText(const redisReply* r) {
    return r != nullptr && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS);
}

}  // namespace

bool BaseMainMngr::reconnectCcs() {
    const GlobalConfig& cfg = *GlobalCTX::st_config;
    ccsConnect(cfg.ccsLog, cfg.ccs_unix_sock_path.c_str(), &mCcsCtx);
    // Published even when the connection failed, so that users of mngr_ccs_connection do not go on
    // with the previous pointer.
    mngr_publish_ccs_connection(mCcsCtx);
    return mCcsCtx != nullptr;
}

// Sends the commands one at a time and stops at the first failure, so "exec" is not sent after a
// refused command. On success the holder keeps the last reply, the array of "exec" with one
// element per command. An error of a single command during "exec" sits inside that array and does
// not make this return false; a caller that cares has to look at the elements.
bool BaseMainMngr::ccsWriteAttempt(ReplyHolder& holder, const std::vector<std::vector<std::string>>& all) {
    if (mCcsCtx == nullptr && !reconnectCcs())
        return false;
    for (const std::vector<std::string>& args : all) {
        holder.reset(commandArgv(mCcsCtx, args));
        redisReply* r = holder.get();
        if (mCcsCtx->err != 0) {
            if (r == nullptr)
                BLOG_ERROR("%s in ccsWriteRedis ccs ctx error:'%s'", mName, mCcsCtx->errstr);
            else
                BLOG_ERROR("%s in ccsWriteRedis ccs-redis replied:'%.*s'", mName, r->str ? (int)r->len : 0,
                           r->str ? r->str : "");
            return false;
        }
        if (r == nullptr) {
            BLOG_ERROR("%s in ccsWriteRedis ccs-redis reply is NULL", mName);
            return false;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            BLOG_ERROR("%s in ccsWriteRedis ccs-redis replied:'%.*s'", mName, (int)r->len, r->str ? r->str : "");
            return false;
        }
    }
    return true;
}

// If the connection breaks after the store ran "exec" but before its reply arrived, the second
// attempt runs the commands again. Pass only commands that can be repeated without harm, such as
// hset, hdel or hget; an increment could count twice.
bool BaseMainMngr::ccsWriteRedis(ReplyHolder& holder, const std::vector<std::vector<std::string>>& commands) {
    const ArgLists all = transaction(commands);
    // A failed attempt may leave the connection inside its transaction: the second attempt always
    // starts on a new connection.
    if (ccsWriteAttempt(holder, all) || (reconnectCcs() && ccsWriteAttempt(holder, all))) {
        BLOG_DEBUG("%s ccsWriteRedis successfully", mName);
        return true;
    }
    BLOG_ERROR("%s ccsWriteRedis failed", mName);
    return false;
}

// Never waits: commands that cannot be queued now are dropped and the caller gets false. After a
// lost connection one call deletes it, the next starts a new one, and the third is the earliest
// that can queue anything. True means queued, not carried out.
bool BaseMainMngr::ccsAsyncWriteRedis(const std::vector<std::vector<std::string>>& commands) {
    if (mCcsAsyncConn == nullptr) {
        establishCcsAsyncConn();
        return false;
    }
    const uint32_t state = mCcsAsyncConn->getState();
    if (state == AW_DISCONNECTED || state == AW_AUTH_REFUSED) {
        BLOG_ERROR("%s mCcsAsyncConn is disconnected.. will reconnect", mName);
        delete mCcsAsyncConn;
        mCcsAsyncConn = nullptr;
        return false;
    }
    if (state != AW_READY) {
        BLOG_ERROR("%s mCcsAsyncConn is not ready", mName);
        return false;
    }
    const ArgLists all = transaction(commands);
    bool failed = false;
    for (size_t i = 0; i < all.size(); ++i) {
        // Only the reply to "exec" is wanted: it goes through the wrapper to on_reply.
        const bool last = i + 1 == all.size();
        // Lives for one pass of the loop, so sendArgv must be done with the pointers by the time
        // it returns.
        Argv a(all[i]);
        // The other replies can be ignored because Redis refuses the whole "exec" when a command
        // of the transaction could not be queued.
        if (mCcsAsyncConn->sendArgv(last ? AsyncRedisWrapper::st_replyCallback : nullptr, nullptr, a.count(),
                                    a.ptrs.data(), a.lens.data()) != REDIS_OK) {
            BLOG_ERROR("%s in ccsAsyncWriteRedis - could not send async command argv. probably the connection is "
                       "being disconnected",
                       mName);
            failed = true;
        }
    }
    if (failed) {
        BLOG_ERROR("%s ccsAsyncWriteRedis failed", mName);
        return false;
    }
    BLOG_DEBUG("%s ccsAsyncWriteRedis successfully", mName);
    return true;
}

// Uses mCcsCtx without a null test, so callers check it first. Unlike the writes it does not
// reconnect.
bool BaseMainMngr::ccsReadArray(ReplyHolder& reply, const std::vector<std::string>& args) {
    reply.reset(commandArgv(mCcsCtx, args));
    if (mCcsCtx->err != 0 || !reply) {
        BLOG_ERROR("%s redis ctx error: %s\n", mName, mCcsCtx->err != 0 ? mCcsCtx->errstr : "None");
        return false;
    }
    if (reply->type != REDIS_REPLY_ARRAY) {
        BLOG_ERROR("%s replied with error: %.*s\n", mName, reply->str ? (int)reply->len : 0,
                   reply->str ? reply->str : "");
        return false;
    }
    return true;
}

// Appends to `keys` without clearing it, in whatever order the store lists them. No match is a
// success with nothing added; false means the list could not be read. The "keys" command walks the
// whole key space of the store.
bool BaseMainMngr::get_syncers_keys_from_ccs(std::vector<std::string>& keys, const char* pattern) {
    if (mCcsCtx == nullptr)
        return false;
    ReplyHolder reply;
    if (!ccsReadArray(reply, {"keys", pattern}))
        return false;
    for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* e = reply->element[i];
        if (isText(e))
            keys.emplace_back(e->str, e->len);
    }
    return true;
}

// Removes one field and leaves the rest of each row. A row without the field is no error, and an
// empty list sends an empty transaction, which succeeds.
bool BaseMainMngr::dropPsyncInfoKeys(const std::vector<std::string>& keys) {
    ArgLists commands;
    for (const std::string& key : keys)
        commands.push_back({"hdel", key, "psync_info"});
    ReplyHolder holder;
    return ccsWriteRedis(holder, commands);
}

bool BaseMainMngr::dropCcsPsyncInfo(std::vector<std::string>& keys) {
    keys.clear();
    char pattern[128];
    // The two trailing stars select shard rows: with prefix p and uid 7, p:7:2:1 matches, while
    // the source row p:7:2 does not.
    snprintf(pattern, sizeof(pattern), "%s:%s:*:*", objPrefix(), mCcsUid.str_rep);
    if (get_syncers_keys_from_ccs(keys, pattern) && dropPsyncInfoKeys(keys))
        return true;
    // Positions that could not be removed from the store must not be used either: a later
    // connect would read them again after the tree moved on.
    resetPsyncInfo();
    return false;
}

// False covers both a store that cannot be read and rows that do not fit the configuration. For
// prefix p, uid 7 and sources 1 and 2 with two shards and one shard, exactly p:7:1, p:7:1:1,
// p:7:1:2, p:7:2 and p:7:2:1 are expected. The main row is checked apart from these.
bool BaseMainMngr::ccsValidate(std::vector<std::string>& keys) {
    if (!GlobalCTX::st_config->ccsLog) {
        BLOG_ERROR("%s Flow should not get to ccsValidate hence ccs flag is off\n", mName);
        return false;
    }
    if (mCcsCtx == nullptr)
        return false;
    bool mainRowExists;
    {
        ReplyHolder reply;
        if (!ccsReadArray(reply, {"hgetall", mCcsTable.key}))
            return false;
        // "hgetall" answers a missing key with an empty array, not with an error.
        mainRowExists = reply->elements != 0;
    }
    keys.clear();
    char text[160];
    snprintf(text, sizeof(text), "%s:%s:*", objPrefix(), mCcsUid.str_rep);
    if (!get_syncers_keys_from_ccs(keys, text)) {
        BLOG_ERROR("%s failed to get syncer keys from ccs", mName);
        return false;
    }
    BLOG_INFO("%s: GlobalCTX::totalSources() = %u, mChildren.size() = %lu\n", mName, GlobalCTX::totalSources(),
              (unsigned long)mChildren.size());
    std::vector<std::string> expected;
    for (MSGRecipient* c : mChildren) {
        BaseSrcMngr* src = static_cast<BaseSrcMngr*>(c);
        snprintf(text, sizeof(text), "%s:%s:%u", objPrefix(), mCcsUid.str_rep, src->getSrcUid());
        expected.push_back(text);
        // Shards are numbered from 1 up to and including the number of subs.
        for (uint32_t shard = 1; shard <= src->noOfSubs(); ++shard) {
            snprintf(text, sizeof(text), "%s:%s:%u:%u", objPrefix(), mCcsUid.str_rep, src->getSrcUid(), shard);
            expected.push_back(text);
        }
    }
    // The equal count finds missing rows, the search below finds foreign ones; together they prove
    // that both lists hold the same keys, since neither has duplicates.
    if (!mainRowExists || keys.size() != expected.size())
        return false;
    for (const std::string& key : keys)
        if (std::find(expected.begin(), expected.end(), key) == expected.end())
            return false;
    return true;
}

// The result tells whether the stored positions were removed, not whether any were found: a store
// that does not match the configuration still gives true once its positions are gone.
// mHavePsyncInfo tells whether positions were loaded.
bool BaseMainMngr::loadStoredState() {
    char now[32];
    snprintf(now, sizeof(now), "%lu", (unsigned long)mngr_now_secs());
    refreshReflectedState(now);
    if (!GlobalCTX::st_config->ccsLog)
        return true;
    std::vector<std::string> keys;
    if (!mPsyncInfoConsumed && ccsValidate(keys)) {
        // A read that fails may have filled some of the positions, so all are reset rather than
        // used in part.
        if (ccsGetInitialData(mCcsCtx))
            mHavePsyncInfo = true;
        else
            resetPsyncInfo();
    }
    // Has to follow the read, as it deletes what was read. It also runs when the rows were not
    // valid, so outdated positions do not survive for a later connect.
    return dropCcsPsyncInfo(keys);
}

// Works in two transactions: the first reads the state of each alert, the second turns off those
// found "on". Replies are matched to keys by position, so the order of `keys` must not change in
// between.
void BaseMainMngr::ccsSetOffAlerts() {
    const GlobalConfig& cfg = *GlobalCTX::st_config;
    // The keys exactly as the alert scripts made them.
    std::vector<std::string> keys;
    {
        std::unique_ptr<SyncerAlert> general(syncer_alert_control::factory::general_error("BDB", mCcsUid));
        keys.push_back(alertStoreKey(*general));
    }
    for (const auto& [uid, src] : cfg.sources) {
        // A fresh copy for each source, because ccs_uid_push changes the uid it is given.
        ccs_uid_t srcUid = mCcsUid;
        ccs_uid_push(&srcUid, uid);
        std::unique_ptr<SyncerAlert> conn(syncer_alert_control::factory::connection_error(objPrefix(), *src, srcUid));
        keys.push_back(alertStoreKey(*conn));
    }
    ArgLists gets;
    for (const std::string& key : keys)
        gets.push_back({"hget", key, "state"});
    ReplyHolder holder;
    if (!ccsWriteRedis(holder, gets)) {
        BLOG_WARN("Failed to execute get alert keys query");
        return;
    }
    // The loop below indexes the reply by key number, so the count has to match first.
    if (!holder || holder->type != REDIS_REPLY_ARRAY || holder->elements != keys.size()) {
        BLOG_WARN("Failed to interpret alerts query result");
        return;
    }
    ArgLists sets;
    std::vector<std::string> onKeys;
    for (size_t i = 0; i < keys.size(); ++i) {
        const redisReply* e = holder->element[i];
        // A missing alert gives nil and is passed over; an "hset" on it would create a row that
        // did not exist.
        if (isText(e) && std::string(e->str, e->len) == "on") {
            sets.push_back({"hset", keys[i], "state", "off"});
            onKeys.push_back(keys[i]);
        }
    }
    if (sets.empty())
        return;
    // The same holder receives the new reply, so `e` and the states read above are gone from here
    // on; onKeys keeps the names for the log.
    if (!ccsWriteRedis(holder, sets)) {
        BLOG_WARN("Failed to execute set alert keys query");
        return;
    }
    if (!holder || holder->type != REDIS_REPLY_ARRAY || holder->elements != sets.size()) {
        BLOG_WARN("Failed to interpret set alerts query result");
        return;
    }
    for (size_t i = 0; i < onKeys.size(); ++i) {
        // ccsWriteRedis succeeds even if single commands failed inside "exec", so each element is
        // checked here. Element i belongs to onKeys[i], as both lists grew together.
        if (holder->element[i] != nullptr && holder->element[i]->type == REDIS_REPLY_ERROR)
            BLOG_WARN("Failed to set alarm off for %s", onKeys[i].c_str());
        else
            BLOG_INFO("Set alarm off for %s", onKeys[i].c_str());
    }
}
