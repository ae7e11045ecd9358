/*
 * Wipes and compares secret memory, and gives SecretBytes and SecretString assignments that
 * cleanse the old buffer before new contents take its place. The assignments rely on the
 * self-assignment check, since wiping first would otherwise destroy the source.
 */
#include <korvan/base/secret.hpp>

#include <openssl/crypto.h>

namespace korvan::base {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) {
        OPENSSL_cleanse(data, size);
    }
}

bool constant_time_equal(std::span<const std::uint8_t> a,
                         std::span<const std::uint8_t> b) noexcept {
    // Differing lengths answer at once; constant time covers the contents of equally long inputs.
    if (a.size() != b.size()) {
        return false;
    }
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        // The old buffer has to be cleansed while this object still owns it, because the move
        // replaces it.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe() noexcept {
    // Capacity rather than size, so that bytes left behind by earlier, longer contents are
    // cleansed too.
    secure_wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) {
        assign(other.view());
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
    if (this != &other) {
        wipe();
        chars_ = std::move(other.chars_);
        other.chars_.clear();
    }
    return *this;
}

void SecretString::assign(std::string_view text) {
    const bool overlaps = !chars_.empty() && text.data() >= chars_.data() &&
                          text.data() < chars_.data() + chars_.capacity();
    if (overlaps) {
        // Assigning a piece of our own text: keep the piece before the buffer is wiped.
        Storage kept(text.begin(), text.end());
        wipe();
        chars_ = std::move(kept);
        return;
    }
    wipe();
    chars_.assign(text.begin(), text.end());
}

void SecretString::wipe() noexcept {
    secure_wipe(chars_.data(), chars_.capacity());
    chars_.clear();
}

} // namespace korvan::base
