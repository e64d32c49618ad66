// Published<T>: the latest immutable value of some state, handed to readers on any thread at
// once, with a version that grows on every change, so that a reader can tell whether what it
// built from an earlier value is still current.
//
//   base::Published<MarkerMap> markers;
//   markers.set(std::make_shared<const MarkerMap>(map));   // the owner, after each change
//   auto [version, value] = markers.get();                  // anyone: value may be null
//
// A value handed out never changes; the owner publishes a new one instead. The owner calls
// `set` under whatever lock orders its changes, so versions follow the order of the changes.
// Thread-safety: every member from any thread; the lock is held for a pointer copy only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace kelvane::base {

template <typename T>
class Published {
public:
    struct Value {
        std::uint64_t version = 0;  // 0: nothing published yet
        std::shared_ptr<const T> value;
    };

    void set(std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        current_.value = std::move(value);
        ++current_.version;
    }

    Value get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

private:
    mutable std::mutex mutex_;
    Value current_;  // guarded by mutex_
};

}  // namespace kelvane::base
