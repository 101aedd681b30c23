// Buffered connection layer: an already connected (and, for TLS, already handshaken) socket wrapped
// in a libevent bufferevent. Incoming bytes, close and reset reach the owner through callbacks;
// reads can be held and resumed; a close takes effect at once or after the output has drained.
//
// A record belongs to the thread of its bufferevent's event base: every function here runs on that
// thread, except io_is_conn_hold_read, which any thread may call (thread-safe). The layer frees a
// record itself when the connection ends; it never frees one while a callback of that record is
// running (the `preempt` count) but marks it and releases it once that callback has returned.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct bufferevent;
struct evbuffer;
struct event;
struct event_base;
typedef struct ssl_st SSL;

struct io_conn;

// The owner's callback set, copied into the record at creation. After cb_on_close the record is
// gone; after cb_on_reset the layer goes on to cb_on_close and the release, so neither may keep the
// record. cb_on_read gets the number of bytes that arrived since the last read callback; bytes the
// owner left unparsed in the input buffer are not counted again. Once the owner has called
// io_close on the record (immediate or pending, from anywhere, its own callbacks included) none of
// these is called for it any more, whatever the peer does meanwhile: the owner may free itself
// right after the close.
struct io_conn_callbacks {
    void (*cb_connect_failed)(void* ctx);
    void (*cb_on_close)(io_conn* c);
    void (*cb_on_reset)(io_conn* c);
    void (*cb_on_read)(io_conn* c, uint32_t new_bytes);
    // Kept for the owners' callback tables; the layer never calls them.
    void (*cb_unused_1)(io_conn* c);
    void (*cb_unused_2)(io_conn* c);
};

enum : uint32_t {
    CONN_FLAG_CLOSED = 1,
    CONN_FLAG_CLOSE_PENDING = 2,
    CONN_FLAG_READ_HELD = 4,
    CONN_FLAG_SSL = 8,
    CONN_FLAG_CONNECTED = 16,
};

constexpr size_t IO_CONN_ADDR_LEN = 46;
constexpr size_t IO_CONN_NAME_LEN = 127;
constexpr size_t IO_CONN_DESCRIPTION_LEN = 128;

// What the layer still has to do once the running callbacks of a record have returned.
enum io_conn_release_t : uint8_t {
    IO_RELEASE_NONE = 0,
    IO_RELEASE_NOTIFY = 1,  // the connection ended: cb_on_close (connected, not closed), then release
    IO_RELEASE_SILENT = 2,  // the owner gave the record up: release without any further callback
};

// One heap record per connection, zero-filled at creation.
struct io_conn {
    io_conn_callbacks cbs;
    void* ctx;
    char local_addr[IO_CONN_ADDR_LEN + 1];
    char remote_addr[IO_CONN_ADDR_LEN + 1];
    uint16_t local_port;
    uint16_t remote_port;
    char description[IO_CONN_DESCRIPTION_LEN + 1];
    char name[IO_CONN_NAME_LEN + 1];
    // Bytes left in the input buffer after the last read callback.
    uint64_t last_read_len;
    // Set while the connection is alive; the socket and the TLS object belong to the layer from
    // the moment it is made.
    bufferevent* bev;
    event* timer;
    // Written only on the record's thread, always under `mutex` (other threads read the held bit).
    uint32_t flags;
    // Callbacks of this record that are running.
    uint32_t preempt;
    io_conn_release_t release;
    pthread_mutex_t mutex;
};

#define CONN_IS_ALIVE(c) ((c)->bev != nullptr)

// A record for an already connected socket; null when the allocation fails. The socket stays the
// caller's until a bufferevent is made over it.
io_conn* conn_new(int fd, void* ctx, const char* name, const io_conn_callbacks* cbs);
// A plain socket bufferevent over `fd`, reading and writing enabled; 0, or -1 (the socket is then
// still the caller's). On success the layer owns the socket.
int conn_create_bufferevent(io_conn* c, event_base* base, int fd);
// An OpenSSL bufferevent over `ssl`, whose handshake is already done, with deferred callbacks; 0 or
// -1. The layer takes over one reference of `ssl` in both cases (freed here on failure); on success
// it also owns the socket.
int conn_create_ssl_bufferevent(io_conn* c, event_base* base, int fd, SSL* ssl);

int io_write(io_conn* c, const void* data, size_t len);
// Moves the whole of `buf` into the output.
int io_write_buffer(io_conn* c, evbuffer* buf);
// The same, but on a plain socket with nothing queued before it, what the socket takes at once
// is written right here instead of on the next turn of the loop; the rest is queued as by
// io_write_buffer. A write error is left for the loop's next write to report. `buf` ends empty.
int io_send_buffer(io_conn* c, evbuffer* buf);
// io_write with the same at-once write as io_send_buffer.
int io_send(io_conn* c, const void* data, size_t len);
// The input buffer; the owner drains from it what it has parsed. The connection must be alive.
evbuffer* io_get_read_buf(io_conn* c);
size_t io_conn_pending_write_bytes(io_conn* c);
size_t io_conn_available_read_bytes(io_conn* c);

void io_hold_read(io_conn* c);
void io_resume_read(io_conn* c);
bool io_is_conn_hold_read(io_conn* c);  // thread-safe

// Closes at once (`immediate`, or nothing left to send) or once the output has drained. From this
// call on the owner gets no callback of the record at all (no read, reset or close, also when the
// peer closes or resets during a pending drain), and the layer releases the record by itself: the
// owner must not use it any more, except for conn_free, which releases it at once and drops what a
// pending close has not sent yet.
void io_close(io_conn* c, bool immediate);

// Releases a record the layer will not release itself: one without a bufferevent, or one the owner
// drops at its teardown (usually right after io_close). Null-safe. Called from inside one of the
// record's own callbacks, the release happens once that callback has returned, with no further
// callback in between. A record without a bufferevent leaves its socket to the caller.
void conn_free(io_conn* c);
// Releases timer, TLS object, bufferevent and socket, keeping the record (conn_free still frees it).
// Not for use inside the record's own callbacks.
void conn_cleanup(io_conn* c);

// Socket of the bufferevent, -1 without one.
int io_conn_fd(const io_conn* c);
void io_conn_set_ctx(io_conn* c, void* ctx);
const char* io_conn_local_addr(const io_conn* c);
const char* io_conn_remote_addr(const io_conn* c);
uint16_t io_conn_local_port(const io_conn* c);
uint16_t io_conn_remote_port(const io_conn* c);
const char* io_conn_description(const io_conn* c);
// Null for a null record.
const char* io_conn_name(const io_conn* c);
// Null-safe; cut to 127 characters.
void io_conn_set_name(io_conn* c, const char* name);
