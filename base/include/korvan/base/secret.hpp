#pragma once

// Buffers for passwords, tokens, tickets, pre-shared keys and private keys. Every buffer that ever
// held the bytes is overwritten before it goes back to the heap: the allocator wipes on each
// deallocation, so growing a buffer never leaves an unwiped copy behind. No debug form shows the
// contents.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::base {

// Overwrites the bytes in a way the compiler may not elide (OPENSSL_cleanse).
void secure_wipe(void* data, std::size_t size) noexcept;

// Compares two byte ranges of equal length in time independent of their contents.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

template <class T, class Upstream = std::allocator<T>>
class ZeroingAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other =
            ZeroingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
    };

    ZeroingAllocator() noexcept = default;
    template <class U, class V>
    ZeroingAllocator(const ZeroingAllocator<U, V>&) noexcept {}

    T* allocate(std::size_t count) { return Upstream{}.allocate(count); }
    void deallocate(T* pointer, std::size_t count) noexcept {
        secure_wipe(pointer, count * sizeof(T));
        Upstream{}.deallocate(pointer, count);
    }

    template <class U, class V>
    friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator<U, V>&) noexcept {
        return true;
    }
};

class SecretBytes {
public:
    using Storage = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

    SecretBytes() = default;
    // `size` zero bytes.
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes)
        : bytes_(bytes.begin(), bytes.end()) {}

    // A copy holds exactly the bytes, in a buffer of its own.
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_.begin(), other.bytes_.end()) {}
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes(SecretBytes&& other) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t capacity() const noexcept { return bytes_.capacity(); }
    bool empty() const noexcept { return bytes_.empty(); }
    std::span<std::uint8_t> span() noexcept { return bytes_; }
    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::uint8_t& operator[](std::size_t index) noexcept { return bytes_[index]; }
    std::uint8_t operator[](std::size_t index) const noexcept { return bytes_[index]; }

    void append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void push_back(std::uint8_t byte) { bytes_.push_back(byte); }
    void resize(std::size_t size) { bytes_.resize(size); }
    void reserve(std::size_t capacity) { bytes_.reserve(capacity); }

    // Zeroes the whole capacity, not only the used length, and sets the length to 0.
    void wipe() noexcept;

    std::string debug_string() const { return "SecretBytes([REDACTED])"; }

    // Equal lengths are compared in constant time.
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
        return constant_time_equal(a.span(), b.span());
    }

private:
    Storage bytes_;
};

class SecretString {
public:
    using Storage = std::vector<char, ZeroingAllocator<char>>;

    SecretString() = default;
    explicit SecretString(std::string_view text) : chars_(text.begin(), text.end()) {}

    SecretString(const SecretString& other) : chars_(other.chars_.begin(), other.chars_.end()) {}
    SecretString& operator=(const SecretString& other);
    SecretString(SecretString&& other) noexcept = default;
    SecretString& operator=(SecretString&& other) noexcept;
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
    const char* data() const noexcept { return chars_.data(); }
    char* data() noexcept { return chars_.data(); }
    std::size_t size() const noexcept { return chars_.size(); }
    std::size_t capacity() const noexcept { return chars_.capacity(); }
    bool empty() const noexcept { return chars_.empty(); }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(chars_.data()), chars_.size()};
    }

    void append(std::string_view text) { chars_.insert(chars_.end(), text.begin(), text.end()); }
    void push_back(char c) { chars_.push_back(c); }
    void reserve(std::size_t capacity) { chars_.reserve(capacity); }
    void resize(std::size_t size) { chars_.resize(size); }
    void assign(std::string_view text);

    // Zeroes the whole capacity, not only the used length, and sets the length to 0.
    void wipe() noexcept;

    std::string debug_string() const { return "SecretString([REDACTED])"; }

    // Equal lengths are compared in constant time.
    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return constant_time_equal(a.bytes(), b.bytes());
    }

private:
    Storage chars_;
};

} // namespace korvan::base

// Formatting a secret shows only its redacted debug form.
template <>
struct fmt::formatter<korvan::base::SecretBytes> : fmt::formatter<std::string_view> {
    auto format(const korvan::base::SecretBytes& secret, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(secret.debug_string(), context);
    }
};
template <>
struct fmt::formatter<korvan::base::SecretString> : fmt::formatter<std::string_view> {
    auto format(const korvan::base::SecretString& secret, fmt::format_context& context) const {
        return fmt::formatter<std::string_view>::format(secret.debug_string(), context);
    }
};
