// The gate of the exported functions that use the device: it admits one
// call at a time, so that no thread frees or changes the device while
// another thread's call is inside it.
//
// A capture never waits at the gate: while another call is inside or
// waiting, it is turned away at once. A call that stops capture or ends the
// device first wakes a capture that waits for a frame (through the cancel
// flag and the wake callback), then waits for it to leave. Every other call
// waits its turn. Waits are bounded; a call that does not get in answers
// ZEL_FAILED.
#pragma once

#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace zel {

class CallGate {
public:
    enum class Kind {
        kOrdinary,  // waits its turn
        kCapture,   // turned away when the gate is taken or others wait
        kStopping,  // wakes a waiting capture, then waits its turn
    };
    enum class Entry { kEntered, kBusy, kTimedOut };

    CallGate();
    ~CallGate();
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // kEntered: the caller is inside and must call leave. wake(context) is
    // called, with the gate's own lock held, when a stopping call finds a
    // capture inside; it must only wake that capture's wait.
    Entry enter(Kind kind, uint32_t timeoutMs, void (*wake)(void* context), void* context);
    void leave();

    // Set while a stopping call waits for the capture inside to leave;
    // cleared whenever a call enters. The capture watches it.
    const std::atomic<bool>* cancelFlag() const { return &_cancel; }

    // In the child of a fork: only the forking thread exists, so no call is
    // inside and none waits. The gate starts afresh (its old lock may have
    // been held by a thread that is gone).
    void resetInChild();

    // Every other thread has ended (the end of a Windows process): no call
    // is inside any more, and none waits.
    void forgetOtherCalls();

    bool valid() const { return _lock != nullptr && _freed != nullptr; }

private:
    platform::Mutex* _lock;   // guards the fields below
    platform::Event* _freed;  // signalled when the gate is left while calls wait
    bool _taken = false;
    Kind _ownerKind = Kind::kOrdinary;
    uint32_t _waiting = 0;
    std::atomic<bool> _cancel{false};
};

} // namespace zel
