/*
 * Keeps immutable bytes in one shared, reference-counted vector, with each value viewing a range
 * of it. Copying in allocates once; slicing only adds an owner, so a small slice keeps the whole
 * buffer alive.
 */
#include <korvan/base/result.hpp>
#include <korvan/transport/bytes.hpp>

#include <algorithm>

namespace korvan::transport {

Bytes::Bytes(std::vector<std::uint8_t>&& bytes) {
    if (bytes.empty()) {
        return;
    }
    storage_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    data_ = storage_->data();
    size_ = storage_->size();
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> bytes) {
    return Bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::copy_of(std::string_view text) {
    return Bytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
    // Comparing against size_ - offset cannot overflow, as offset + length could. With size 10,
    // offset 8 allows length 2, not 3.
    base::invariant(offset <= size_ && length <= size_ - offset,
                    "a byte slice lies within its buffer");
    Bytes result;
    if (length == 0) {
        return result;
    }
    result.storage_ = storage_;
    result.data_ = data_ + offset;
    result.size_ = length;
    return result;
}

bool operator==(const Bytes& a, const Bytes& b) {
    return std::ranges::equal(a.span(), b.span());
}

} // namespace korvan::transport
