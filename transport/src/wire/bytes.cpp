/*
 * Keeps immutable byte ranges in reference-counted storage, along with the writable buffer they
 * are built from. A MutableBytes is filled, optionally shrunk, then frozen into a Bytes without
 * copying. Slices of a Bytes share its owner, so a short slice keeps the whole allocation alive.
 */
#include <korvan/base/result.hpp>
#include <korvan/transport/wire/bytes.hpp>

#include <algorithm>
#include <cstring>

namespace korvan::transport {

Bytes::Bytes(std::shared_ptr<const std::uint8_t> storage, std::size_t size)
    : storage_(std::move(storage)), data_(storage_.get()), size_(size) {}

Bytes::Bytes(std::vector<std::uint8_t>&& bytes) {
    if (bytes.empty()) {
        return;
    }
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    size_ = owner->size();
    // The aliasing pointer addresses the bytes but counts references to the vector, whose
    // destructor frees them.
    storage_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
    data_ = storage_.get();
}

Bytes Bytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return {};
    }
    MutableBytes copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    return std::move(copy).freeze();
}

Bytes Bytes::copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes Bytes::slice(std::size_t offset, std::size_t length) const {
    // Comparing length with size_ - offset avoids the wrap that offset + length could suffer.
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

MutableBytes::MutableBytes(std::size_t size)
    : storage_(std::make_shared_for_overwrite<std::uint8_t[]>(size)), size_(size) {}

void MutableBytes::shrink(std::size_t size) {
    base::invariant(size <= size_, "a buffer only shrinks");
    size_ = size;
}

Bytes MutableBytes::freeze() && {
    if (size_ == 0) {
        return {};
    }
    const std::size_t size = size_;
    size_ = 0;
    // Aliasing turns the array pointer into an element pointer on the same owner; with size_ and
    // storage_ cleared, the source ends up empty.
    std::shared_ptr<const std::uint8_t> storage(storage_, storage_.get());
    storage_.reset();
    return Bytes(std::move(storage), size);
}

} // namespace korvan::transport
