// A bounded queue from one thread to one other, without a lock: the
// adapter's frames reach the thread that polls at the line's pace without
// either waiting for the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace zarazoz::serve {

template <typename T>
class Ring {
public:
    explicit Ring(std::size_t capacity) : slots_(capacity + 1) {}

    // The producer's: false when it is full.
    bool Push(const T& item) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t next = tail + 1 == slots_.size() ? 0 : tail + 1;
        // The other side's index is read again only when the copy says full.
        if (next == head_seen_) {
            head_seen_ = head_.load(std::memory_order_acquire);
            if (next == head_seen_) return false;
        }
        slots_[tail] = item;
        tail_.store(next, std::memory_order_seq_cst);
        return true;
    }
    // The consumer's.
    bool Pop(T& item) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (head == tail_seen_) return false;
        }
        item = slots_[head];
        head_.store(head + 1 == slots_.size() ? 0 : head + 1, std::memory_order_release);
        return true;
    }
    bool Empty() const { return head_.load(std::memory_order_seq_cst) == tail_.load(std::memory_order_seq_cst); }

private:
    std::vector<T> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    std::size_t tail_seen_ = 0;  // the consumer's copy
    alignas(64) std::atomic<std::size_t> tail_{0};
    std::size_t head_seen_ = 0;  // the producer's copy
};

}  // namespace zarazoz::serve
