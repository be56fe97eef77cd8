#pragma once

// Windows-only start-up and window glue of the host, written against the Win32 API alone
// (no Qt headers), so that it also compiles with the mingw-w64 cross compiler on Linux.
// Window handles are passed as void* to keep <windows.h> out of the callers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_platform.h"

namespace quorvel::host::win {

// Standard output and error go to the console of the process that started the program;
// without one, and while a debugger is attached, to a newly opened console. Streams that
// were redirected to a file or a pipe are left as they are.
void setUpConsole();

// COM for an apartment-threaded model on the calling thread, for the object's lifetime.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool initialised_ = false;
};

// The process's command-line arguments without the program path, each read from UTF-16
// and converted by argumentToUtf8.
std::vector<std::string> commandLineArguments();

// The current user's "AppsUseLightTheme" value, or none when it cannot be read.
std::optional<std::uint32_t> readAppsUseLightTheme();

// Sets the window's immersive dark-mode attribute from "AppsUseLightTheme"; leaves the
// title bar alone when the value is missing.
void applyTitleBarTheme(void* window);

// True for the messages that announce a change of the system's colours (a `MSG*`).
bool isColourChangeMessage(const void* message);

// Moves and sizes the top-level window to `logical` scaled by the DPI of the monitor
// nearest to its origin.
void placeWindow(void* window, const WindowRect& logical);

}  // namespace quorvel::host::win
