#include "interface/call_gate.h"

#include <chrono>

namespace zel {

namespace {
// The parent's lock and event in a forked child, kept but never used or
// closed: a thread of the parent may have held the lock.
platform::Mutex* gParentLock = nullptr;
platform::Event* gParentFreed = nullptr;
} // namespace

CallGate::CallGate() : _lock(platform::createMutex()), _freed(platform::createEvent()) {}

CallGate::~CallGate()
{
    platform::closeMutex(_lock);
    platform::closeEvent(_freed);
}

CallGate::Entry CallGate::enter(Kind kind, uint32_t timeoutMs, void (*wake)(void* context), void* context)
{
    if (!valid()) return Entry::kBusy;
    platform::MutexLock hold(_lock);
    if (!_taken && (_waiting == 0 || kind != Kind::kCapture)) {
        // Free. An arriving call goes in even while others wait: the one
        // that the last leave woke finds the gate taken and waits on.
        _taken = true;
        _ownerKind = kind;
        _cancel.store(false);
        return Entry::kEntered;
    }
    if (kind == Kind::kCapture) return Entry::kBusy;
    if (kind == Kind::kStopping && _taken && _ownerKind == Kind::kCapture) {
        _cancel.store(true);
        wake(context);
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    ++_waiting;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        const uint32_t wait =
            static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        platform::unlockMutex(_lock);
        platform::waitEvent(_freed, wait);
        platform::lockMutex(_lock);
        if (!_taken) {
            --_waiting;
            _taken = true;
            _ownerKind = kind;
            _cancel.store(false);
            // Others still waiting get a signal of their own when this call leaves.
            return Entry::kEntered;
        }
        // Taken again meanwhile by an ordinary or stopping call (no capture
        // enters while calls wait): wait on.
    }
    --_waiting;
    return Entry::kTimedOut;
}

void CallGate::leave()
{
    platform::MutexLock hold(_lock);
    _taken = false;
    _cancel.store(false);
    if (_waiting > 0) platform::signalEvent(_freed);
}

void CallGate::forgetOtherCalls()
{
    if (!valid()) return;
    // The lock comes back abandoned when its holder was ended: taken all the same.
    platform::MutexLock hold(_lock);
    _taken = false;
    _waiting = 0;
    _cancel.store(false);
}

void CallGate::resetInChild()
{
    // The old lock and event are left alone: a thread of the parent may
    // have held the lock when the process forked.
    if (gParentLock == nullptr && gParentFreed == nullptr) {
        gParentLock = _lock;
        gParentFreed = _freed;
    }
    _lock = platform::createMutex();
    _freed = platform::createEvent();
    _taken = false;
    _waiting = 0;
    _cancel.store(false);
}

} // namespace zel
