// Buffered connection layer over libevent bufferevents. Runs on the thread of each record's event
// base; only io_is_conn_hold_read is called from other threads, which is why every change of
// `flags` happens under the record's mutex.
//
// Release rules: a record is released by the layer (conn_close) when its connection ends, by the
// write callback once a pending close has drained, or by the owner (conn_free). Once the owner has
// called io_close (CONN_FLAG_CLOSED or CONN_FLAG_CLOSE_PENDING) no owner callback runs any more for
// the record: the owner may have freed itself right after the close, or inside the callback that
// closed. Whoever asks while
// a callback of the record is running (`preempt` above 0) only marks it (`release`); the callback
// that brings `preempt` back to 0 performs the release. Resources go in the order bufferevent, TLS
// object, socket: libevent defers the bufferevent's own destruction while it is inside one of its
// callbacks, and it was created without BEV_OPT_CLOSE_ON_FREE, so it touches neither afterwards.
#include "runtime/io_layer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "infra/log.h"

namespace {

constexpr size_t TLS_ERROR_TEXT_LEN = 200;
// libevent 2.1 reads at most 4 KiB from a socket per readiness event. A peer that streams (a
// source sending its backlog, a snapshot) would then cost one loop turn, one read callback and one
// parse per 4 KiB, and everything forwarded would leave in 4 KiB pieces too; so after a full read
// the read callback takes what else the socket already holds, up to this much more.
constexpr int LIBEVENT_SINGLE_READ = 4096;
constexpr int READ_TOP_UP_MAX = 256 * 1024;
// What one write event may send (libevent's default is 16 KiB): a pipeline of large requests
// leaves in a few large writes instead of one loop turn per 16 KiB.
constexpr size_t MAX_SINGLE_WRITE = 256 * 1024;

// The owner has called io_close (immediate or pending): from then on it hears nothing of the
// record, which the layer releases by itself.
bool owner_closed(const io_conn* c) { return (c->flags & (CONN_FLAG_CLOSED | CONN_FLAG_CLOSE_PENDING)) != 0; }

void conn_set_flags(io_conn* c, uint32_t set, uint32_t clear) {
    pthread_mutex_lock(&c->mutex);
    c->flags = (c->flags | set) & ~clear;
    pthread_mutex_unlock(&c->mutex);
}

void copy_cut(char* dst, size_t cap, const char* src) {
    if (!src) src = "";
    size_t n = strnlen(src, cap);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Fills the numeric address text and port of one end of `fd`; false when it cannot be read.
bool read_socket_addr(int fd, bool peer, char* text, uint16_t* port) {
    sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    int r = peer ? getpeername(fd, (sockaddr*)&ss, &len) : getsockname(fd, (sockaddr*)&ss, &len);
    text[0] = '\0';
    *port = 0;
    if (r != 0) return false;
    char buf[INET6_ADDRSTRLEN] = "";
    switch (ss.ss_family) {
        case AF_INET: {
            const sockaddr_in* in = (const sockaddr_in*)&ss;
            if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf))) return false;
            *port = ntohs(in->sin_port);
            break;
        }
        case AF_INET6: {
            const sockaddr_in6* in6 = (const sockaddr_in6*)&ss;
            if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf))) return false;
            *port = ntohs(in6->sin6_port);
            break;
        }
        case AF_UNIX: {
            const sockaddr_un* un = (const sockaddr_un*)&ss;
            if (len > offsetof(sockaddr_un, sun_path))
                copy_cut(text, IO_CONN_ADDR_LEN, un->sun_path);
            return true;
        }
        default:
            return true;
    }
    copy_cut(text, IO_CONN_ADDR_LEN, buf);
    return true;
}

void system_error_text(int err, char* out, size_t size) {
    char buf[128];
    const char* s = strerror_r(err, buf, sizeof(buf));
    copy_cut(out, size - 1, s);
}

// Text of the first TLS error queued on the bufferevent, empty when none is queued. libevent
// queues the SSL_get_error code itself when a system call failed under OpenSSL; that code has no
// OpenSSL text of its own, so it reads as the system error (with "Success" for an end of stream).
// True when the error is the peer closing the transport without a TLS close_notify: older OpenSSL
// reported that as a failed system call with no error number ("Success"), OpenSSL 3 as an
// "unexpected eof" protocol error; both are an end of stream.
bool tls_error_text(bufferevent* bev, int sys_err, char* out, size_t size) {
    out[0] = '\0';
    unsigned long e = bufferevent_get_openssl_error(bev);
    if (e == 0) return false;
    if (e == (unsigned long)SSL_ERROR_SYSCALL) {
        system_error_text(sys_err, out, size);
        return false;
    }
    ERR_error_string_n(e, out, size);
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return true;
#endif
    return false;
}

void conn_shutdown(io_conn* c, int fd, int how) {
    if (fd < 0) return;
    if (shutdown(fd, how) != 0 && errno != ENOTCONN) {
        char err[128];
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_ERROR("%s {%p} shutdown(fd %d, how %d) failed: %s", c->name, (void*)c, fd, how, err);
    }
}

// Frees timer, bufferevent, TLS object and socket (in that order); with `shut_write` the socket is
// first shut down for writing. The record itself stays.
void conn_release_resources(io_conn* c, bool shut_write) {
    if (c->timer) {
        event_free(c->timer);
        c->timer = nullptr;
    }
    if (!c->bev) return;
    bufferevent* bev = c->bev;
    int fd = bufferevent_getfd(bev);
    SSL* ssl = (c->flags & CONN_FLAG_SSL) ? bufferevent_openssl_get_ssl(bev) : nullptr;
    if (shut_write && fd >= 0) {
        conn_shutdown(c, fd, SHUT_WR);
        BLOG_DEBUG("%s {%p} closing connection [fd %d].", c->name, (void*)c, fd);
    }
    c->bev = nullptr;
    bufferevent_free(bev);
    if (ssl) SSL_free(ssl);
    conn_set_flags(c, 0, CONN_FLAG_SSL);
    if (fd >= 0) close(fd);
}

void conn_destroy(io_conn* c) {
    pthread_mutex_destroy(&c->mutex);
    free(c);
}

// The layer's release of a record whose connection has ended.
void conn_close(io_conn* c) {
    conn_release_resources(c, true);
    conn_destroy(c);
}

// Carries out a marked release once no callback of the record runs any more.
void conn_finish_release(io_conn* c) {
    if (c->release == IO_RELEASE_NOTIFY && (c->flags & CONN_FLAG_CONNECTED) && !owner_closed(c) && c->cbs.cb_on_close) {
        // Counted as running, so that a conn_free from inside cb_on_close only marks the record.
        ++c->preempt;
        c->cbs.cb_on_close(c);
        --c->preempt;
    }
    conn_close(c);
}

// Ends one running callback of the record; true when the record was released.
bool conn_leave(io_conn* c) {
    brontel_assert_op(c->preempt, >, 0);
    --c->preempt;
    if (c->preempt == 0 && c->release != IO_RELEASE_NONE) {
        conn_finish_release(c);
        return true;
    }
    return false;
}

// The connection has ended: cb_on_close (unless the owner has closed it) and release now, or, when
// another callback of the record is still running, once that one returns. Called with the event
// callback's own count held.
void conn_end(io_conn* c, int fd) {
    if (c->release == IO_RELEASE_NONE) c->release = IO_RELEASE_NOTIFY;
    if (c->preempt > 1)
        BLOG_DEBUG("%s {%p} [fd:%d] preempt=%d so connection is not freed immediately.", c->name, (void*)c, fd,
                   (int)c->preempt);
    conn_leave(c);
}

// Moves what the socket already holds (up to READ_TOP_UP_MAX) into the input buffer, after
// libevent's own read filled its 4 KiB. Only bytes the kernel reports as queued are read, so the
// read sees neither the end of the stream nor an error in the ordinary case: those stay for
// libevent's next read, which reports them as usual. Plain sockets only (TLS reads go through
// OpenSSL).
void conn_top_up_read(io_conn* c, bufferevent* bev) {
    if (c->flags & CONN_FLAG_SSL) return;
    int fd = bufferevent_getfd(bev);
    int queued = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return;
    if (queued > READ_TOP_UP_MAX) queued = READ_TOP_UP_MAX;
    evbuffer* in = bufferevent_get_input(bev);
    // A socket bufferevent keeps its input's end frozen outside its own reads.
    evbuffer_unfreeze(in, 0);
    evbuffer_iovec vec[2];
    int n = evbuffer_reserve_space(in, queued, vec, 2);
    if (n <= 0) {
        evbuffer_freeze(in, 0);
        return;
    }
    iovec iov[2];
    size_t room = 0;
    for (int i = 0; i < n; ++i) {
        iov[i].iov_base = vec[i].iov_base;
        iov[i].iov_len = vec[i].iov_len;
        room += vec[i].iov_len;
    }
    if (room > (size_t)queued) {
        // Never more than is queued: the last extent is cut to what remains.
        size_t left = (size_t)queued;
        for (int i = 0; i < n; ++i) {
            if (iov[i].iov_len > left) iov[i].iov_len = left;
            left -= iov[i].iov_len;
        }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    ssize_t got = recvmsg(fd, &msg, MSG_DONTWAIT);
    // A failure here (a reset racing the read, a socket that is no socket) commits nothing; the
    // condition stays on the socket for libevent's next read.
    size_t left = got > 0 ? (size_t)got : 0;
    int used = 0;
    for (int i = 0; i < n && left > 0; ++i) {
        vec[i].iov_len = left < iov[i].iov_len ? left : iov[i].iov_len;
        left -= vec[i].iov_len;
        used = i + 1;
    }
    evbuffer_commit_space(in, vec, used);
    evbuffer_freeze(in, 0);
}

void conn_read_callback(bufferevent* bev, void* arg) {
    io_conn* c = (io_conn*)arg;
    if (c->release != IO_RELEASE_NONE) return;
    if (c->flags & (CONN_FLAG_CLOSED | CONN_FLAG_CLOSE_PENDING)) return;
    ++c->preempt;
    uint64_t len = evbuffer_get_length(bufferevent_get_input(bev));
    if (len >= c->last_read_len + LIBEVENT_SINGLE_READ) {
        conn_top_up_read(c, bev);
        len = evbuffer_get_length(bufferevent_get_input(bev));
    }
    // The owner may also have drained the buffer outside a read callback; then every byte in it
    // is reported rather than a wrapped-around count.
    uint64_t fresh = len >= c->last_read_len ? len - c->last_read_len : len;
    if (fresh > UINT32_MAX) fresh = UINT32_MAX;
    if (c->cbs.cb_on_read) c->cbs.cb_on_read(c, (uint32_t)fresh);
    c->last_read_len = c->bev ? evbuffer_get_length(bufferevent_get_input(c->bev)) : 0;
    conn_leave(c);
}

void conn_write_callback(bufferevent* bev, void* arg) {
    io_conn* c = (io_conn*)arg;
    if (c->release != IO_RELEASE_NONE) return;
    if ((c->flags & CONN_FLAG_CLOSE_PENDING) && evbuffer_get_length(bufferevent_get_output(bev)) == 0) {
        BLOG_DEBUG("%s {%p} CONN_FLAG_CLOSE_PENDING and buffer empty, closing connection.", c->name, (void*)c);
        if (c->preempt > 0) {
            c->release = IO_RELEASE_SILENT;
            return;
        }
        conn_close(c);
    }
}

void conn_event_callback(bufferevent* bev, short what, void* arg) {
    io_conn* c = (io_conn*)arg;
    int sys_err = errno;
    if (c->timer) {
        event_free(c->timer);
        c->timer = nullptr;
    }
    ++c->preempt;
    if (c->release != IO_RELEASE_NONE) {
        conn_leave(c);
        return;
    }
    int fd = bufferevent_getfd(bev);
    char tls_err[TLS_ERROR_TEXT_LEN + 1] = "";
    if ((what & BEV_EVENT_ERROR) && !(what & BEV_EVENT_EOF)) {
        bool tls_eof = (c->flags & CONN_FLAG_SSL) && tls_error_text(bev, sys_err, tls_err, sizeof(tls_err));
        if (tls_eof || strncmp(tls_err, "Success", 7) == 0 || (tls_err[0] == '\0' && sys_err == 0))
            what = (short)((what & ~BEV_EVENT_ERROR) | BEV_EVENT_EOF);
    }

    if (what & BEV_EVENT_EOF) {
        // The peer closed while our output is still draining: the write callback finishes the
        // close. Not for TLS, where libevent stops writing too once the stream has ended.
        if ((c->flags & CONN_FLAG_CLOSE_PENDING) && !(c->flags & CONN_FLAG_SSL) &&
            what == (BEV_EVENT_EOF | BEV_EVENT_READING)) {
            conn_leave(c);
            return;
        }
        BLOG_WARN("%s {%p} connection [%s] closed by peer [fd:%d] (what=%02x) flags: %u", c->name, (void*)c,
                  c->description, fd, (unsigned)what, c->flags);
        conn_end(c, fd);
        return;
    }

    if (what & BEV_EVENT_ERROR) {
        char sys_text[128];
        system_error_text(sys_err, sys_text, sizeof(sys_text));
        BLOG_WARN("%s {%p} connection [%s] [fd:%d]: error: %s", c->name, (void*)c, c->description, fd,
                  tls_err[0] ? tls_err : sys_text);
        if (owner_closed(c)) {
            // The owner may be gone already.
        } else if (c->flags & CONN_FLAG_CONNECTED) {
            if (c->cbs.cb_on_reset) c->cbs.cb_on_reset(c);
        } else if (c->preempt == 1) {
            if (c->cbs.cb_connect_failed) c->cbs.cb_connect_failed(c->ctx);
        }
        conn_end(c, fd);
        return;
    }

    if (what & BEV_EVENT_CONNECTED) {
        conn_set_flags(c, CONN_FLAG_CONNECTED, 0);
        BLOG_WARN("%s {%p} outgoing connection [%s] established.", c->name, (void*)c, c->description);
    } else {
        BLOG_ERROR("%s {%p} connection [%s]: unknown event %d", c->name, (void*)c, c->description, (int)what);
    }
    conn_leave(c);
}

void conn_attach(io_conn* c, bufferevent* bev) {
    c->bev = bev;
    c->last_read_len = 0;
    bufferevent_setcb(bev, conn_read_callback, conn_write_callback, conn_event_callback, c);
    bufferevent_set_max_single_write(bev, MAX_SINGLE_WRITE);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

}  // namespace

io_conn* conn_new(int fd, void* ctx, const char* name, const io_conn_callbacks* cbs) {
    io_conn* c = (io_conn*)calloc(1, sizeof(io_conn));
    if (!c) {
        BLOG_ERROR("calloc()\n");
        return nullptr;
    }
    pthread_mutex_init(&c->mutex, nullptr);
    copy_cut(c->name, IO_CONN_NAME_LEN, name);
    c->ctx = ctx;
    if (cbs) c->cbs = *cbs;
    c->flags = CONN_FLAG_CONNECTED;
    char err[128];
    if (!read_socket_addr(fd, false, c->local_addr, &c->local_port)) {
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_WARN("{%p} failed to get local socket address: %s", (void*)c, err);
    }
    if (!read_socket_addr(fd, true, c->remote_addr, &c->remote_port)) {
        convert_errno_to_strerr(err, sizeof(err));
        BLOG_WARN("{%p} failed to get remote socket address: %s", (void*)c, err);
    }
    return c;
}

int conn_create_bufferevent(io_conn* c, event_base* base, int fd) {
    brontel_assert(c != nullptr && c->bev == nullptr);
    bufferevent* bev = bufferevent_socket_new(base, fd, 0);
    if (!bev) {
        BLOG_ERROR("%s {%p} bufferevent_socket_new failed [fd:%d]", c->name, (void*)c, fd);
        return -1;
    }
    conn_attach(c, bev);
    return 0;
}

int conn_create_ssl_bufferevent(io_conn* c, event_base* base, int fd, SSL* ssl) {
    brontel_assert(c != nullptr && c->bev == nullptr && ssl != nullptr);
    bufferevent* bev = bufferevent_openssl_socket_new(base, fd, ssl, BUFFEREVENT_SSL_OPEN, BEV_OPT_DEFER_CALLBACKS);
    if (!bev) {
        BLOG_ERROR("%s {%p} bufferevent_openssl_socket_new failed [fd:%d]", c->name, (void*)c, fd);
        SSL_free(ssl);
        return -1;
    }
    conn_set_flags(c, CONN_FLAG_SSL, 0);
    conn_attach(c, bev);
    return 0;
}

int io_write(io_conn* c, const void* data, size_t len) {
    if (!c || !c->bev) return -1;
    return bufferevent_write(c->bev, data, len) == 0 ? 0 : -1;
}

int io_write_buffer(io_conn* c, evbuffer* buf) {
    if (!c || !c->bev) return -1;
    return bufferevent_write_buffer(c->bev, buf) == 0 ? 0 : -1;
}

namespace {

// The socket for an at-once write: a live plain connection that nothing is queued on; else -1.
int send_now_fd(io_conn* c) {
    if (c->flags & (CONN_FLAG_SSL | CONN_FLAG_CLOSED | CONN_FLAG_CLOSE_PENDING)) return -1;
    if (evbuffer_get_length(bufferevent_get_output(c->bev)) != 0) return -1;
    return bufferevent_getfd(c->bev);
}

}  // namespace

int io_send_buffer(io_conn* c, evbuffer* buf) {
    if (!c || !c->bev) return -1;
    int fd = send_now_fd(c);
    if (fd >= 0) {
        evbuffer_write(buf, fd);
        if (evbuffer_get_length(buf) == 0) return 0;
    }
    return io_write_buffer(c, buf);
}

int io_send(io_conn* c, const void* data, size_t len) {
    if (!c || !c->bev) return -1;
    int fd = send_now_fd(c);
    if (fd >= 0 && len > 0) {
        ssize_t n = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            data = (const char*)data + n;
            len -= (size_t)n;
        }
        if (len == 0) return 0;
    }
    return io_write(c, data, len);
}

evbuffer* io_get_read_buf(io_conn* c) {
    brontel_assert(c != nullptr && CONN_IS_ALIVE(c));
    return bufferevent_get_input(c->bev);
}

size_t io_conn_pending_write_bytes(io_conn* c) {
    brontel_assert(c != nullptr && CONN_IS_ALIVE(c));
    evbuffer* out = bufferevent_get_output(c->bev);
    return out ? evbuffer_get_length(out) : 0;
}

size_t io_conn_available_read_bytes(io_conn* c) {
    if (!c || !c->bev) return 0;
    return evbuffer_get_length(bufferevent_get_input(c->bev));
}

void io_hold_read(io_conn* c) {
    if (!c || !c->bev) return;
    BLOG_DEBUG("%s io_signal_hold_read: holding read, conn %p\n", c->name, (void*)c);
    pthread_mutex_lock(&c->mutex);
    bufferevent_disable(c->bev, EV_READ);
    c->flags |= CONN_FLAG_READ_HELD;
    pthread_mutex_unlock(&c->mutex);
}

void io_resume_read(io_conn* c) {
    if (!c || !c->bev) {
        BLOG_ERROR("%s io_signal_read: connection is not alive, conn %p\n", c ? c->name : "", (void*)c);
        return;
    }
    BLOG_DEBUG("%s io_signal_read: resuming read, conn %p\n", c->name, (void*)c);
    pthread_mutex_lock(&c->mutex);
    c->flags &= ~CONN_FLAG_READ_HELD;
    bufferevent_enable(c->bev, EV_READ | EV_WRITE);
    pthread_mutex_unlock(&c->mutex);
}

bool io_is_conn_hold_read(io_conn* c) {
    if (!c) return false;
    pthread_mutex_lock(&c->mutex);
    bool held = (c->flags & CONN_FLAG_READ_HELD) != 0;
    pthread_mutex_unlock(&c->mutex);
    return held;
}

void io_close(io_conn* c, bool immediate) {
    if (!c) return;
    if (c->flags & (CONN_FLAG_CLOSED | CONN_FLAG_CLOSE_PENDING)) {
        BLOG_RL(1, LVL_WARN,
                "calls:%ld(%ld) Attempt to close a connection when it was already closed. Second close action is "
                "canceled. Connection details: %s , c->flags = %d, memory address {%p}, fd[%d]",
                c->name, (int)c->flags, (void*)c, c->bev ? bufferevent_getfd(c->bev) : -111);
        return;
    }
    brontel_assert(CONN_IS_ALIVE(c));
    int fd = bufferevent_getfd(c->bev);
    if (!immediate && evbuffer_get_length(bufferevent_get_output(c->bev)) > 0) {
        // Not for TLS: a shut read side ends the TLS stream, and libevent stops writing with it.
        // There reading stays on; the read callback ignores what arrives.
        if (!(c->flags & CONN_FLAG_SSL)) conn_shutdown(c, fd, SHUT_RD);
        BLOG_DEBUG("%s {%p} io_close(immediate=%d), will wait for buffer to drain.", c->name, (void*)c,
                   (int)immediate);
        conn_set_flags(c, CONN_FLAG_CLOSE_PENDING, 0);
        return;
    }
    conn_shutdown(c, fd, SHUT_RDWR);
    BLOG_DEBUG("%s {%p} io_close(immediate=%d), in effect immediately.", c->name, (void*)c, (int)immediate);
    // The end of stream that our shutdown causes is the event that releases the record, so
    // reading must be on even when the owner held it.
    pthread_mutex_lock(&c->mutex);
    c->flags = (c->flags | CONN_FLAG_CLOSED) & ~CONN_FLAG_READ_HELD;
    bufferevent_enable(c->bev, EV_READ);
    pthread_mutex_unlock(&c->mutex);
}

void conn_free(io_conn* c) {
    if (!c) return;
    if (c->preempt > 0) {
        c->release = IO_RELEASE_SILENT;
        return;
    }
    conn_release_resources(c, false);
    conn_destroy(c);
}

void conn_cleanup(io_conn* c) {
    brontel_assert(c != nullptr && c->preempt == 0);
    conn_release_resources(c, false);
}

int io_conn_fd(const io_conn* c) { return c && c->bev ? bufferevent_getfd(c->bev) : -1; }

void io_conn_set_ctx(io_conn* c, void* ctx) { c->ctx = ctx; }

const char* io_conn_local_addr(const io_conn* c) { return c->local_addr; }

const char* io_conn_remote_addr(const io_conn* c) { return c->remote_addr; }

uint16_t io_conn_local_port(const io_conn* c) { return c->local_port; }

uint16_t io_conn_remote_port(const io_conn* c) { return c->remote_port; }

const char* io_conn_description(const io_conn* c) { return c->description; }

const char* io_conn_name(const io_conn* c) { return c ? c->name : nullptr; }

void io_conn_set_name(io_conn* c, const char* name) {
    if (!c) return;
    copy_cut(c->name, IO_CONN_NAME_LEN, name);
}
