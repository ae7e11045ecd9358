#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_entry.hpp>
#include <korvan/remote/client.hpp>
#include <korvan/ui/app.hpp>

#include <chrono>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Large blocks (a paste, the clipboard's transfer, images) go back to the system when freed.
    // Left to itself, glibc raises its mapping threshold to the size of the first such block
    // freed and keeps later ones in the heap, where a freed block stays resident.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::vector<std::string> args(argv, argv + argc);
    return korvan::app::run_command_line(
        args, korvan::app::built_in_self_tests(),
        [] {
            {
                korvan::ui::App app(korvan::ui::App::Options{
                    .assets = std::make_shared<korvan::app::Assets>(),
                    .quit_on_last_window_closed = true,
                });
                app.run(korvan::app::launch_app);
            }
            // The remote panes went with the window; their clients close on threads of their
            // own, which must finish before the process tears its libraries down. Each close is
            // bounded (three steps of 2 s and the runtime's 500 ms).
            (void)korvan::remote::wait_for_closing_clients(std::chrono::seconds(7));
        },
        std::cout, std::cerr);
}
