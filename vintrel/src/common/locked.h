// A part shared by an engine instance's tasks behind one reader-preferring async lock. Readers
// (every session) take lock_shared(); a reload replaces `inner` under lock().
#pragma once

#include "common/async_shared_mutex.h"

#include <memory>
#include <utility>

namespace vintrel::common {

template <class T>
struct Locked {
    template <class... A>
    explicit Locked(A&&... args) : inner(std::forward<A>(args)...) {}

    mutable AsyncSharedMutex mutex;
    T inner;
};

template <class T>
using SharedLocked = std::shared_ptr<Locked<T>>;

template <class T, class... A>
SharedLocked<T> make_locked(A&&... args) {
    return std::make_shared<Locked<T>>(std::forward<A>(args)...);
}

}  // namespace vintrel::common
