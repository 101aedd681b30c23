/*
 * Deep-copies the clock attachment, so each record releases its own clock.
 */
#include "runtime/ovc_additional_info.h"

OvcAdditionalInfo* OvcAdditionalInfo::clone() const {
    vc_t* copy = nullptr;
    if (mOvc != nullptr) {
        copy = ovc_alloc();
        // A half-made copy is released, and the clone then carries a null clock.
        if (copy != nullptr && ovc_copy(copy, mOvc) != 0) {
            ovc_release(copy);
            copy = nullptr;
        }
    }
    return new OvcAdditionalInfo(mReplicaId, copy);
}

OvcAdditionalInfo::~OvcAdditionalInfo() {
    if (mOvc != nullptr) ovc_release(mOvc);
}
