#pragma once

// Link frames are shared, immutable byte buffers: a frame handed from one layer to the next is
// never copied, and a slice (a frame cut from a relay batch) shares the storage of the message it
// came from, which lives until the last slice is released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace korvan::transport {

class Bytes {
public:
    Bytes() = default;
    // Takes the vector's storage without copying it.
    explicit Bytes(std::vector<std::uint8_t>&& bytes);
    static Bytes copy_of(std::span<const std::uint8_t> bytes);
    static Bytes copy_of(std::string_view text);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const { return span(); }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // A view of `length` bytes from `offset` that shares this buffer's storage. The range must
    // lie within the buffer.
    Bytes slice(std::size_t offset, std::size_t length) const;

    // How many holders share the storage (0 for an empty, storage-less buffer).
    long use_count() const { return storage_.use_count(); }

    friend bool operator==(const Bytes& a, const Bytes& b);

private:
    friend class MutableBytes;
    Bytes(std::shared_ptr<const std::uint8_t> storage, std::size_t size);

    // Owns the storage; points at its first byte.
    std::shared_ptr<const std::uint8_t> storage_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A buffer being filled before it is shared: one allocation of the final size, not zeroed.
class MutableBytes {
public:
    explicit MutableBytes(std::size_t size);

    std::uint8_t* data() { return storage_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {storage_.get(), size_}; }
    // Keeps only the first `size` bytes.
    void shrink(std::size_t size);
    Bytes freeze() &&;

private:
    std::shared_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
};

} // namespace korvan::transport
