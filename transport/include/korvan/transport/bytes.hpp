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
    std::shared_ptr<const std::vector<std::uint8_t>> storage_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace korvan::transport
