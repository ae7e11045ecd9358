#include <korvan/base/result.hpp>

#include <cstdio>
#include <cstdlib>

namespace korvan::base {

namespace {

void write_line(std::string_view message) noexcept {
    // One fwrite per part keeps the line together on an unbuffered stderr as far as stdio allows.
    std::fwrite("korvan: ", 1, 8, stderr);
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fwrite("\n", 1, 1, stderr);
    std::fflush(stderr);
}

} // namespace

void stop(std::string_view message) noexcept {
    write_line(message);
    std::abort();
}

void diagnostic(std::string_view message) noexcept {
    write_line(message);
}

} // namespace korvan::base
