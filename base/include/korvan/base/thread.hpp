#pragma once

// Every thread the program starts is named. The operating system keeps only 15 bytes of a name,
// so the full name lives in a registry of our own, which tests and diagnostics read.

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace korvan::base {

// The longest name the kernel keeps for a thread (16 bytes with the terminating zero).
inline constexpr std::size_t os_thread_name_limit = 15;

// Names the calling thread: the full name in the registry, its first 15 bytes (cut back to a
// whole UTF-8 character) for the operating system. The entry goes when the thread ends.
void set_current_thread_name(std::string_view name);

// The full name of the calling thread, or none when it was never named.
std::optional<std::string> current_thread_name();

// The full name of a running thread, or none when it is unnamed or has ended.
std::optional<std::string> thread_name(std::thread::id id);

// The part of `name` that the operating system gets.
std::string os_thread_name(std::string_view name);

// Starts a thread that names itself before it runs `body`.
template <class Body>
std::thread spawn_named_thread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        set_current_thread_name(name);
        std::move(body)();
    });
}

} // namespace korvan::base
