// messageBuffer: the bytes of one request as they arrive. Its room grows
// without being zeroed (every byte is filled by a read before anything looks
// at it), and through realloc, which moves a large block by remapping its
// pages rather than copying its bytes one by one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace docstore {

class MessageBuffer {
public:
    MessageBuffer() = default;
    // A copy of [from, from + n).
    MessageBuffer(const std::uint8_t* from, std::size_t n) {
        reserve(n);
        if (n > 0) std::memcpy(data_, from, n);
        size_ = n;
    }
    ~MessageBuffer() { std::free(data_); }
    MessageBuffer(const MessageBuffer&) = delete;
    MessageBuffer& operator=(const MessageBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }

    // Room for at least `n` bytes, exactly `n` when it grows. std::bad_alloc
    // when the system has none.
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        void* grown = std::realloc(data_, n);
        if (!grown) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(grown);
        capacity_ = n;
    }
    // `n` bytes: the first ones as they were, any new ones unset. Beyond the
    // room it grows to twice its room at least, as a vector does.
    void resize(std::size_t n) {
        if (n > capacity_) reserve(std::max(n, 2 * capacity_));
        size_ = n;
    }
    void swap(MessageBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace docstore
