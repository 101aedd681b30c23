// Shard syncer core: the destination command connection. Making it (through the proxy's unix
// socket, the proxy's local TCP port or directly), authenticating and naming it, handing it to the
// io layer with the destination reply reader when feeding starts, and the destination io
// callbacks. Runs on the syncer's thread; the blocking set-up is bounded by the 2-second connect
// and 5-second command time-outs.
#include <event2/buffer.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <string.h>
#include <sys/time.h>

#include "infra/log.h"
#include "core/GlobalCTX.h"
#include "runtime/io_layer.h"
#include "syncers/BaseSyncer.h"

namespace {

constexpr int kDstConnectSecs = 2;
constexpr int kDstCommandSecs = 5;

// hiredis reports a failed connect either as a null context or as a context with err set. The
// second kind still owns memory, which is why the callers test for null again before redisFree.
bool connected(const redisContext* c) { return c != nullptr && c->err == 0; }

}  // namespace

// The entries are positional and must keep the field order of io_conn_callbacks; a null slot is an
// event with no handler here. The handlers find their syncer through the connection's ctx, which
// initDstConn sets to this.
const io_conn_callbacks BaseSyncer::kDstIoCallbacks = {
    nullptr, &BaseSyncer::onCloseDst, &BaseSyncer::onResetDst, &BaseSyncer::onReadDst, nullptr, nullptr,
};

bool BaseSyncer::connectDstForCMDs() {
    BLOG_INFO("%s connecting to dst for CMDs\n", mName);
    char clientName[64];
    // With source uid 3 and shard index 12 the connection is named "replica_from_3_12".
    snprintf(clientName, sizeof(clientName), "replica_from_%u_%u", mSrcAddr.uid, mShardIndex);
    dstCtx = newDstRedisCtx(clientName);
    if (dstCtx == nullptr) {
        BLOG_WARN("%s cannot connect to dst for feeding\n", mName);
        return false;
    }
    return true;
}

// Returns a context that is authenticated, named and still in blocking mode, and that the caller
// owns. A failure at a later step frees the context and returns null, so no half-prepared
// connection gets out.
redisContext* BaseSyncer::newDstRedisCtx(const char* clientName) {
    const GlobalConfig* gc = GlobalCTX::st_config;
    const bool proxy = mConfig.m.unhide_dst_conn;
    timeval connectTv{kDstConnectSecs, 0};
    redisContext* c = nullptr;
    int port = mDstAddr.port;
    if (proxy) {
        c = redisConnectUnixWithTimeout(mDstUnixSocketAddr, connectTv);
        if (!connected(c)) {
            if (c != nullptr)
                redisFree(c);
            c = nullptr;
            // The unix socket failed, so the TCP attempt below goes to the proxy's local port
            // instead of mDstAddr.port. The global configuration's port wins when that
            // configuration is loaded; otherwise the syncer's own copy is used.
            port = (int)(gc != nullptr ? gc->n_local_port : mConfig.m.n_local_port);
        }
    }
    if (c == nullptr) {
        c = redisConnectWithTimeout(mDstAddr.ip_addr, port, connectTv);
        if (connected(c) && redisEnableKeepAlive(c) != REDIS_OK)
            BLOG_ERROR("setting KeepAlive to context failed %s:%d", mDstAddr.ip_addr, port);
        if (!connected(c)) {
            if (c != nullptr)
                redisFree(c);
            BLOG_ERROR("%s : connot create a new redis context to destination (%s)\n", mName, clientName);
            return nullptr;
        }
    }
    // Set before the first command, so that the authentication and naming calls below give up
    // after 5 seconds without a reply instead of holding the syncer's thread.
    timeval commandTv{kDstCommandSecs, 0};
    redisSetTimeout(c, commandTv);

    bool ok = true;
    if (proxy) {
        // The socket ends at the proxy, so the real destination port and password are passed on
        // here, before the connection is named. A failed lconnect or naming rejects the
        // connection, while the result of client_unhide is not looked at.
        if (redis_lconnect(c, mDstAddr.port, mDstAddr.psw) != CONNECT_OK) {
            BLOG_ERROR("%s : lconnect failed at destination (%s)\n", mName, clientName);
            ok = false;
        } else {
            client_unhide(c);
            if (set_client_name(c, clientName) != CONNECT_OK) {
                BLOG_ERROR("%s : set_client_name failed at destination (%s)\n", mName, clientName);
                ok = false;
            }
        }
    } else {
        connect_status_t st = authenticate_socket(mDstAddr, c);
        if (st == CONNECT_HOSTNAME_TOO_LONG)
            sendHostnameTooLongAlert();
        if (st != CONNECT_OK) {
            ok = false;
        } else if (set_client_name(c, clientName) != CONNECT_OK) {
            BLOG_ERROR("%s : set_client_name failed at destination (%s)\n", mName, clientName);
            ok = false;
        }
    }
    if (!ok) {
        redisFree(c);
        BLOG_ERROR("%s : connot create a new redis context to destination (%s)\n", mName, clientName);
        return nullptr;
    }
    return c;
}

// Prepares what feeding needs: fresh time stamps, the inflate state for a compressed source, and
// the destination connection on the io layer. It needs srcConn, so srcConnInit must have succeeded
// first. An inflate stream, buffer or dstConn that already exists is kept.
bool BaseSyncer::startFeedCMDs() {
    lastReqSrc = nowSecs();
    if (srcConn == nullptr)
        return false;
    {
        MutexGuard g(&mMutex);
        gettimeofday(&mSyncerStat.dstStats.last_reqt, nullptr);
        mSyncerStat.dstStats.last_resp = mSyncerStat.dstStats.last_reqt;
    }
    BLOG_DEBUG("%s Info: in startFeedCMDs!\n", mName);
    if (mSrcAddr.compressionLevel != 0) {
        if (mZStream == nullptr) {
            // The zeroed memory matters: inflateInit reads the zalloc, zfree and opaque fields,
            // and null there selects zlib's default allocator.
            mZStream = (z_stream*)calloc(1, sizeof(z_stream));
            brontel_assert(mZStream != nullptr);
            int r = inflateInit(mZStream);
            if (r != Z_OK) {
                BLOG_ERROR("%s failed to start decompression: inflateInit return with r != Z_OK, r = %d\n", mName, r);
                free(mZStream);
                mZStream = nullptr;
                dstConn = nullptr;
                return false;
            }
        }
        if (mInflated == nullptr)
            mInflated = evbuffer_new();
    }
    if (dstConn == nullptr && !initDstConn())
        return false;
    refreshConnFigures();
    return true;
}

bool BaseSyncer::initDstConn() {
    // A context already made by ACTION_connect is used as it is. The qualified call picks this
    // class's version even if a derived class has its own.
    if (dstCtx == nullptr && !BaseSyncer::connectDstForCMDs()) {
        dstConn = nullptr;
        return false;
    }
    int fd = dstCtx->fd;
    // Up to here the socket was used for blocking hiredis calls. A bufferevent needs a
    // non-blocking descriptor, or one slow read or write would stall the whole event loop.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    memset(&sockReaderDst, 0, sizeof(sockReaderDst));
    sockReaderDst.fd = -1;
    sockReaderDst.ctx = this;
    sockReaderDst.cbs = &kDstReaderCallbacks;
    char name[IO_CONN_NAME_LEN];
    snprintf(name, sizeof(name), "dst %s", mName);
    io_conn* c = conn_new(fd, this, name, &kDstIoCallbacks);
    if (c == nullptr) {
        BLOG_ERROR("%s conn_create_bufferevent failed!\n", mName);
        return false;
    }
    BLOG_INFO("%s m.dstConn = %p, m.dstCtx = %d\n", mName, (void*)c, fd);
    if (conn_create_bufferevent(c, mEventBase, fd) != 0) {
        BLOG_ERROR("%s conn_create_bufferevent failed!\n", mName);
        conn_free(c);
        return false;
    }
    {
        // dstConn is set last, once the bufferevent exists. The close and reset callbacks compare
        // against it, so an event for a connection that is not yet published is ignored.
        MutexGuard g(&mMutex);
        dstConn = c;
    }
    refreshConnFigures();
    return true;
}

void BaseSyncer::onResetDst(io_conn* c) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s == nullptr)
        return;
    BLOG_WARN("%s onResetDst\n", s->mName);
    // A late event from a connection that has since been replaced must not bring down the current
    // one, so it is logged and dropped.
    if (c != s->dstConn) {
        BLOG_WARN("%s, got dst reset while io_conn != m.dstConn\n", s->mName);
        return;
    }
    s->dstConnError("onResetDst", false);
}

void BaseSyncer::onCloseDst(io_conn* c) {
    BaseSyncer* s = static_cast<BaseSyncer*>(c->ctx);
    if (s == nullptr)
        return;
    BLOG_WARN("%s onCloseDst\n", s->mName);
    if (c != s->dstConn) {
        BLOG_WARN("%s, got dst close while io_conn != m.dstConn\n", s->mName);
        return;
    }
    s->dstConnError("onCloseDst", false);
}
