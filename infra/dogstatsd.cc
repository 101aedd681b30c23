/*
 * Formats gauges as text lines in mBuffer and sends them through one UDP socket. report() appends
 * a line and calls flush_cache() itself when no batch is open or the buffer has reached
 * kBatchSendBytes; otherwise the text waits for the flush() that brings mDepth back to zero. Each
 * begin() therefore needs exactly one matching flush(). The free functions at the end forward to
 * the object and differ in whether they accept a null context.
 */
#include "infra/dogstatsd.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "infra/log.h"

namespace {
// Inside a batch the buffer is sent once it holds this many bytes or more.
constexpr size_t kBatchSendBytes = 4097;
}  // namespace

DogstatsdContext::DogstatsdContext(uint16_t port) : mPort(port) {
    brontel_assert(port != 0 && "dogstatsd_port!=0");
    // Non-blocking, so a full socket buffer makes sendto fail at once instead of stalling the
    // calling thread.
    mFd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    brontel_assert(mFd != -1 && "udpfd!=-1");
    mAddr.sin_family = AF_INET;
    mAddr.sin_port = htons(port);
    mAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

DogstatsdContext::~DogstatsdContext() {
    if (mFd >= 0) close(mFd);
}

void DogstatsdContext::begin() {
    brontel_assert_op(mDepth, <=, 1000);
    ++mDepth;
}

bool DogstatsdContext::flush() {
    // mDepth is unsigned: an unmatched flush would wrap it to a huge value instead of reaching
    // zero.
    brontel_assert_msg(mDepth > 0, "there was one more flushes than begin");
    ++mBatches;
    --mDepth;
    if (mDepth == 0) {
        flush_cache();
        return true;
    }
    return false;
}

uint32_t DogstatsdContext::get_buffer_size() const { return (uint32_t)mBuffer.size(); }

bool DogstatsdContext::report(const char* name, int64_t value, const char* tags) {
    // The newline goes before a line, not after it, so a datagram has no trailing one:
    // "a:1|g\nb:2|g|#x:y" holds two gauges.
    if (!mBuffer.empty()) mBuffer.push_back('\n');
    BLOG_DEBUG("writing new metric %s, with value %ld, tags : %s", name, (long)value, tags ? tags : "(null)");
    mBuffer.append(name);
    mBuffer.push_back(':');
    mBuffer.append(std::to_string(value));
    mBuffer.append("|g");
    if (tags) {
        mBuffer.append("|#");
        mBuffer.append(tags);
    }
    BLOG_DEBUG("writing metric %s completed : %s", name, mBuffer.c_str());
    // Tested after the append, so a datagram may exceed the limit by part of its last line.
    // Sending here leaves mDepth alone; the batch stays open.
    if (mDepth == 0 || mBuffer.size() >= kBatchSendBytes) {
        flush_cache();
        return true;
    }
    return false;
}

void DogstatsdContext::flush_cache() {
    BLOG_DEBUG("flush cache called");
    if (!mBuffer.empty()) {
        ssize_t sent = sendto(mFd, mBuffer.data(), mBuffer.size(), 0, (const sockaddr*)&mAddr, sizeof(mAddr));
        if (sent < 0) {
            int e = errno;
            char err[200];
            convert_errno_to_strerr(err, sizeof(err));
            BLOG_RL(30, LVL_ERROR,
                    "calls:%ld(%ld) sending udp packet to dogstatsd 0x%x:%d by FD : %d failed, stderror : %d , "
                    "stderr : %s",
                    (unsigned)mAddr.sin_addr.s_addr, (int)mAddr.sin_port, mFd, e, err);
        } else if ((size_t)sent < mBuffer.size()) {
            BLOG_RL(30, LVL_ERROR,
                    "calls:%ld(%ld) sending udp packet with %d bytes didn't completed successfully, only %d bytes sent",
                    (int)mBuffer.size(), (int)sent);
        }
        BLOG_DEBUG("sending dogstatsd cache with %ld bytes result was : %d , %d bytes left", (long)mBuffer.size(),
                   (int)sent, sent < 0 ? (int)mBuffer.size() : (int)(mBuffer.size() - (size_t)sent));
    }
    // Reached after a failed send too, so an absent agent cannot make the buffer grow.
    mBuffer.clear();
    BLOG_DEBUG("resetting done, flags 0x%x", 0u);
    brontel_assert(get_buffer_size() == 0);
}

void dogstatsd_begin(dogstatsd_ctx ctx) {
    if (ctx) ctx->begin();
}

bool dogstatsd_flush(dogstatsd_ctx ctx) { return ctx ? ctx->flush() : true; }

// Unlike begin and flush, this form ends the process on a null context.
bool dogstatsd_report_metric(dogstatsd_ctx ctx, const char* name, int64_t value, const char* tags) {
    brontel_assert(ctx != nullptr && "context!=__null");
    return ctx->report(name, value, tags);
}

uint16_t dogstatsd_get_port(dogstatsd_ctx ctx) { return ctx ? ctx->port() : 0; }

void dogstatsd_destroy(dogstatsd_ctx ctx) { delete ctx; }
