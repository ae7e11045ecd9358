/*
 * Copies bytes into shared storage chosen by size: none for empty input, a shared string below
 * kSharedBytesMappedFrom, and separate anonymous pages from there up. The handle pairs a view with
 * the shared owner of the memory it points into.
 */
#include <korvan/base/shared_bytes.hpp>

#include <cstring>
#include <new>
#include <string>
#include <sys/mman.h>

namespace korvan::base {

namespace {

// Anonymous pages, unmapped when the last handle goes.
class MappedBytes {
public:
    explicit MappedBytes(std::size_t size) : size_(size) {
        void* pages =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            // Throwing from the constructor means the destructor does not run, so munmap is not
            // given MAP_FAILED.
            throw std::bad_alloc();
        }
        data_ = static_cast<char*>(pages);
    }
    MappedBytes(const MappedBytes&) = delete;
    MappedBytes& operator=(const MappedBytes&) = delete;
    ~MappedBytes() { ::munmap(data_, size_); }

    char* data() const noexcept { return data_; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
    if (bytes.empty()) {
        return {};
    }
    if (bytes.size() < kSharedBytesMappedFrom) {
        auto copy = std::make_shared<const std::string>(bytes);
        // Moving the shared pointer afterwards does not move the string, so this view stays valid.
        const std::string_view view(*copy);
        return SharedBytes(view, std::move(copy));
    }
    auto pages = std::make_shared<MappedBytes>(bytes.size());
    std::memcpy(pages->data(), bytes.data(), bytes.size());
    const std::string_view view(pages->data(), bytes.size());
    return SharedBytes(view, std::move(pages));
}

} // namespace korvan::base
