#pragma once
// A status record behind its lock, whose changes are published (written to a
// file, sent as an event) in the order they were made.
//
// Every change: lock, change, copy, number the copy, release; then publish
// under a second lock, skipping a copy older than one already published, so
// that the file and the last event always end on the latest change. The
// record's lock is never held while publishing.
#include <cstdint>
#include <mutex>

namespace orv::launcher {

template <class Record>
struct Published {
    std::mutex lock;
    Record value{};
    std::uint64_t seq = 0;  // guarded by `lock`

    std::mutex publish_lock;
    std::uint64_t published_seq = 0;  // guarded by `publish_lock`
};

// Applies `change` to the record and publishes the copy with `publish`.
// Returns the copy.
template <class Record, class Change, class Publish>
Record change_published(Published<Record>& record, Change&& change, Publish&& publish) {
    Record copy;
    std::uint64_t seq;
    {
        std::lock_guard g(record.lock);
        change(record.value);
        copy = record.value;
        seq = ++record.seq;
    }
    {
        std::lock_guard g(record.publish_lock);
        if (seq >= record.published_seq) {
            record.published_seq = seq;
            publish(copy);
        }
    }
    return copy;
}

// A copy of the held record; publishes nothing.
template <class Record>
Record copy_of(Published<Record>& record) {
    std::lock_guard g(record.lock);
    return record.value;
}

}  // namespace orv::launcher
