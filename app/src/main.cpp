#include <korvan/app/remote/session.hpp>
#include <korvan/app/ui/assets.hpp>
#include <korvan/app/ui/root_app.hpp>
#include <korvan/app/ui/root_entry.hpp>
#include <korvan/base/result.hpp>
#include <korvan/ui/app.hpp>

#include <cstdlib>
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
            // The window has gone, and its pane registry ended every remote session. Their
            // clients close on threads of their own, which must be done before the process tears
            // its libraries down (TLS among them); the limit covers a session's last pass and the
            // longest close.
            if (!korvan::app::wait_for_remote_sessions(korvan::app::remote_quit_limit())) {
                // Something still talks to a Mac (a connect under way): end the process without
                // the teardown it would crash in.
                korvan::base::diagnostic("remote work still running at exit; leaving without "
                                         "the library teardown");
                std::cout.flush();
                std::cerr.flush();
                std::_Exit(0);
            }
        },
        std::cout, std::cerr);
}
