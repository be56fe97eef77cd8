// The main window's placement and title-bar theme on Windows.

#include <windows.h>
// <windows.h> first: the headers below need its types.
#include <dwmapi.h>

#include <cwchar>

#include "win/win_platform.h"

namespace quorvel::host::win {

namespace {

// DWMWA_USE_IMMERSIVE_DARK_MODE; older SDK headers do not name it.
constexpr DWORD kImmersiveDarkMode = 20;

const wchar_t kPersonalizeKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// The effective DPI of the monitor nearest to `point`.
int dpiNear(POINT point) {
    const HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    // GetDpiForMonitor exists from Windows 8.1 on; look it up so the program starts on
    // systems without it.
    using GetDpiForMonitorFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        const auto getDpi = reinterpret_cast<GetDpiForMonitorFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(shcore, "GetDpiForMonitor")));
        UINT dpiX = 0;
        UINT dpiY = 0;
        const HRESULT result =
            getDpi ? getDpi(monitor, 0 /* MDT_EFFECTIVE_DPI */, &dpiX, &dpiY) : E_NOTIMPL;
        FreeLibrary(shcore);
        if (SUCCEEDED(result) && dpiX > 0) {
            return static_cast<int>(dpiX);
        }
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : kBaseDpi;
    if (screen) {
        ReleaseDC(nullptr, screen);
    }
    return dpi;
}

}  // namespace

std::optional<std::uint32_t> readAppsUseLightTheme() {
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kPersonalizeKey, L"AppsUseLightTheme",
                                        RRF_RT_REG_DWORD, nullptr, &value, &size);
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

void applyTitleBarTheme(void* window) {
    const std::optional<bool> dark = darkTitleBar(readAppsUseLightTheme());
    if (!dark || window == nullptr) {
        return;
    }
    const BOOL value = *dark ? TRUE : FALSE;
    DwmSetWindowAttribute(static_cast<HWND>(window), kImmersiveDarkMode, &value, sizeof(value));
}

bool isColourChangeMessage(const void* message) {
    const MSG* msg = static_cast<const MSG*>(message);
    if (msg->message == WM_DWMCOLORIZATIONCOLORCHANGED) {
        return true;
    }
    // Switching between light and dark apps announces itself this way.
    if (msg->message == WM_SETTINGCHANGE && msg->lParam != 0) {
        return std::wcscmp(reinterpret_cast<const wchar_t*>(msg->lParam), L"ImmersiveColorSet") ==
               0;
    }
    return false;
}

void placeWindow(void* window, const WindowRect& logical) {
    if (window == nullptr) {
        return;
    }
    const WindowRect device = scaleToDpi(logical, dpiNear(POINT{logical.x, logical.y}));
    SetWindowPos(static_cast<HWND>(window), nullptr, device.x, device.y, device.width,
                 device.height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace quorvel::host::win
