// Values that cost a system call or more to read (the machine's addresses, a folder's real
// path) and change seldom: kept for a few seconds and read again after, so a request pays for
// them only once in a while.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace lum {

// How long a kept value stands before it is read again.
inline constexpr std::chrono::seconds kKeepReadValues{2};

template <class Key, class Value>
class KeptValues {
public:
    explicit KeptValues(std::chrono::steady_clock::duration keep = kKeepReadValues)
        : keep_(keep) {}

    // The value of key: the kept one while it is younger than the keep time, else read(key),
    // read now and kept. One thread reads at a time; the others wait for its result.
    template <class Read>
    std::shared_ptr<const Value> Get(const Key& key, Read&& read) {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> hold(lock_);
        auto found = kept_.find(key);
        if (found != kept_.end() && now - found->second.readAt < keep_) return found->second.value;
        // A few keys are expected (the configured folders); many mean a test run's many
        // folders, which need not stay.
        if (found == kept_.end() && kept_.size() >= kMostKept) kept_.clear();
        Kept& entry = kept_[key];
        entry.value = std::make_shared<const Value>(read(key));
        entry.readAt = now;
        return entry.value;
    }

private:
    static constexpr size_t kMostKept = 64;
    struct Kept {
        std::shared_ptr<const Value> value;
        std::chrono::steady_clock::time_point readAt;
    };
    const std::chrono::steady_clock::duration keep_;
    std::mutex lock_;
    std::map<Key, Kept> kept_;
};

}  // namespace lum
