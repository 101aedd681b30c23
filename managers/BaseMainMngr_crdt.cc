// BaseMainMngr: the commands that prepare a peer-mode destination on the blocking destination
// connection: settings of the CRDT module, the kill of an earlier syncer's links, the lifting of
// the out-of-memory and stale-replica latches. Main thread; each blocks it while it waits.
#include <hiredis/hiredis.h>
#include <stdio.h>

#include <string>

#include "core/GlobalCTX.h"
#include "infra/log.h"
#include "managers/BaseMainMngr.h"
#include "servers/ReplyHolder.h"
#include "servers/SyncerAlert.h"
#include "servers/conn_setup_commands.h"

namespace {

// The number of killed links: one integer, or (through the proxy) one integer per shard, summed.
// False for any other answer.
bool killedCount(const redisReply* r, long long* count) {
    if (r == nullptr)
        return false;
    if (r->type == REDIS_REPLY_INTEGER) {
        *count = r->integer;
        return true;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements == 0)
        return false;
    long long sum = 0;
    for (size_t i = 0; i < r->elements; ++i) {
        if (r->element[i] == nullptr || r->element[i]->type != REDIS_REPLY_INTEGER)
            return false;
        sum += r->element[i]->integer;
    }
    *count = sum;
    return true;
}

}  // namespace

void BaseMainMngr::dstStepFailed(const char* text) {
    SyncerAlert* alert = syncer_alert_control::factory::general_error("BDB", mCcsUid);
    postMsg(this, MSG_dst_disconnected, this, alert);
    delete alert;
    mErrors.add(SyncerErrors::Entry(10, 1, "general-error", text));
    if (mDstCtx != nullptr) {
        redisFree(mDstCtx);
        mDstCtx = nullptr;
    }
    BLOG_WARN("%s: %s\n", mName, text);  // the step's own line: "<name>: <text>"
}

int BaseMainMngr::setCrdtContext(const char* key, const char* value) {
    const std::string command = std::string("CRDT.CONTEXT SET ") + key + " " + value;
    ReplyHolder reply(sendCommandToDst(command.c_str()));
    if (!reply)
        return 0;
    // Behind the proxy every shard answers.
    const bool proxy = GlobalCTX::st_config != nullptr && GlobalCTX::st_config->unhide_dst_conn;
    return parse_ok_reply(reply, proxy ? REPLY_MODE_ARRAY : REPLY_MODE_SINGLE);
}

bool BaseMainMngr::dstReplicaKillSyncerClients() {
    ReplyHolder reply(sendCommandToDst("CLIENT KILL TYPE MASTER SKIPME YES"));
    long long count = 0;
    if (!killedCount(reply.get(), &count)) {
        dstStepFailed("failed to kill old syncer connections");
        return false;
    }
    BLOG_INFO("%s: old syncer connections (#%d) were killed successfully\n", mName, (int)count);
    return true;
}

int BaseMainMngr::dstReplicaUnlatchOOM() {
    if (setCrdtContext("peer-repl-oom-latch", "no") == 0) {
        dstStepFailed("peer-repl-oom-latch failed");
        return 0;
    }
    BLOG_INFO("%s: peer-repl-oom-latch succeeded\n", mName);
    return 1;
}

int BaseMainMngr::dstReplicaUnlatchStaleReplica() {
    if (setCrdtContext("STALE-REPLICA", "no") == 0) {
        dstStepFailed("peer-repl-stale-replica-latch failed");
        return 0;
    }
    BLOG_INFO("%s: peer-repl-stale-replica-latch succeeded\n", mName);
    return 1;
}
