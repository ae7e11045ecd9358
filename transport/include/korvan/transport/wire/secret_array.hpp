#pragma once

// A fixed-size secret (private keys, pre-shared keys, Noise chaining and cipher keys). Its bytes
// are wiped whenever the value is overwritten or dropped, a copy is a fresh wiped-on-drop copy,
// and it has no text or debug form.

#include <korvan/base/secret.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvan::transport {

template <std::size_t Size>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(std::span<const std::uint8_t, Size> bytes) { assign(bytes); }
    SecretArray(const SecretArray& other) { assign(other.span()); }
    SecretArray& operator=(const SecretArray& other) {
        if (this != &other) {
            assign(other.span());
        }
        return *this;
    }
    ~SecretArray() { wipe(); }

    static constexpr std::size_t size() { return Size; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::span<std::uint8_t, Size> span() { return bytes_; }
    std::span<const std::uint8_t, Size> span() const { return bytes_; }

    void assign(std::span<const std::uint8_t, Size> bytes) {
        for (std::size_t i = 0; i < Size; ++i) {
            bytes_[i] = bytes[i];
        }
    }
    void wipe() { base::secure_wipe(bytes_.data(), Size); }

    std::string debug_string() const { return "SecretArray([REDACTED])"; }

    friend bool operator==(const SecretArray& a, const SecretArray& b) {
        return base::constant_time_equal(a.span(), b.span());
    }

private:
    std::array<std::uint8_t, Size> bytes_{};
};

using SecretKey32 = SecretArray<32>;

} // namespace korvan::transport
