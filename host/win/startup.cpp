// Console, COM and command line of the Windows program.

#include <windows.h>
// <windows.h> first: the headers below need its types.
#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <iostream>
#include <string_view>

#include "win/win_platform.h"

namespace quorvel::host::win {

namespace {

// A handle that already leads somewhere (a file or a pipe given by the caller).
bool redirected(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD type = GetFileType(handle);
    return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

}  // namespace

void setUpConsole() {
    const bool keepOut = redirected(STD_OUTPUT_HANDLE);
    const bool keepErr = redirected(STD_ERROR_HANDLE);
    bool console = AttachConsole(ATTACH_PARENT_PROCESS) != 0;
    if (!console && IsDebuggerPresent()) {
        console = AllocConsole() != 0;
    }
    if (!console) {
        return;
    }
    FILE* stream = nullptr;
    if (!keepOut) {
        if (freopen_s(&stream, "CONOUT$", "w", stdout) != 0) {
            _dup2(_fileno(stdout), 1);
        }
    }
    if (!keepErr) {
        if (freopen_s(&stream, "CONOUT$", "w", stderr) != 0) {
            _dup2(_fileno(stdout), 2);
        }
    }
    std::ios::sync_with_stdio();
}

ComApartment::ComApartment()
    : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}

ComApartment::~ComApartment() {
    if (initialised_) {
        CoUninitialize();
    }
}

std::vector<std::string> commandLineArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) {
        return arguments;
    }
    for (int i = 1; i < count; ++i) {
        // wchar_t is a UTF-16 code unit on Windows.
        const std::size_t length = wcsnlen(argv[i], kMaxArgumentUnits + 1);
        arguments.push_back(argumentToUtf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]), length)));
    }
    LocalFree(argv);
    return arguments;
}

}  // namespace quorvel::host::win
