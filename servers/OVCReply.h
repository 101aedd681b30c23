// One element of a peer's answer to "crdt.getovc": the clock one shard of a peer replica reports,
// as six integers (replica id, shard id and four values passed on unchanged) and the compact clock
// text, kept as text. The garbage-collection mode reads each element into one and passes the
// values on to the destination. A plain record: it does not keep the reply, which the caller frees
// after construction.
#pragma once

#include <hiredis/hiredis.h>
#include <stdint.h>

#include <string>

class OVCReply {
public:
    // Fills the record from a clock reply element (is_ovc_reply_array); an element of another
    // shape is logged and leaves the record zero, empty and not valid.
    explicit OVCReply(const redisReply* element);

    int32_t replicaId() const { return mValues[0]; }
    int32_t shardId() const { return mValues[1]; }
    // The six integers in reply order, each the low 32 bits of the reply's integer.
    int32_t value(unsigned index) const { return index < 6 ? mValues[index] : 0; }
    const std::string& ovcText() const { return mOvcText; }
    bool valid() const { return mValid; }

private:
    int32_t mValues[6] = {0, 0, 0, 0, 0, 0};
    std::string mOvcText;
    bool mValid = false;
};
