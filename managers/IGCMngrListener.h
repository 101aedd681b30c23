// How the garbage-collection manager reports to the main manager: the destination left its
// out-of-memory latch. Called on the main thread.
#pragma once

class IGCMngrListener {
public:
    virtual ~IGCMngrListener() = default;
    virtual void onGCModeFinished() = 0;
};
