/*
 * Keeps a process-wide table of full thread names under a mutex and passes a shortened name to the
 * system. Naming a thread stores the entry under its id and arms a thread-local object, whose
 * destructor erases the entry when the thread ends. Lookups return a copy made under the lock.
 */
#include <korvan/base/thread.hpp>
#include <korvan/base/utf8.hpp>

#include <map>
#include <mutex>
#include <pthread.h>

namespace korvan::base {

namespace {

struct Registry {
    std::mutex lock;
    std::map<std::thread::id, std::string> names;
};

Registry& registry() {
    // Never destroyed: threads may still end (and unregister) while static objects go away.
    static Registry* instance = new Registry();
    return *instance;
}

// Removes the calling thread's entry when the thread ends.
struct Unregister {
    bool armed = false;
    ~Unregister() {
        if (armed) {
            Registry& names = registry();
            std::lock_guard guard(names.lock);
            // Thread ids can be reused, so an entry left behind would give its name to a later
            // thread.
            names.names.erase(std::this_thread::get_id());
        }
    }
};

thread_local Unregister unregister_on_exit;

} // namespace

std::string os_thread_name(std::string_view name) {
    if (name.size() <= os_thread_name_limit) {
        return std::string(name);
    }
    // The kernel never gets half a character.
    return std::string(name.substr(0, floor_char_boundary(name, os_thread_name_limit)));
}

void set_current_thread_name(std::string_view name) {
    {
        Registry& names = registry();
        std::lock_guard guard(names.lock);
        names.names[std::this_thread::get_id()] = std::string(name);
    }
    // Threads that never set a name stay unarmed and have nothing to erase.
    unregister_on_exit.armed = true;
    const std::string short_name = os_thread_name(name);
    // The system rejects an overlong name instead of cutting it, hence the short form; the table
    // keeps the full one.
    pthread_setname_np(pthread_self(), short_name.c_str());
}

std::optional<std::string> current_thread_name() {
    return thread_name(std::this_thread::get_id());
}

std::optional<std::string> thread_name(std::thread::id id) {
    Registry& names = registry();
    std::lock_guard guard(names.lock);
    const auto found = names.names.find(id);
    if (found == names.names.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace korvan::base
