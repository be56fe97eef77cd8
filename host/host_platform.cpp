#include "host_platform.h"

#include <cmath>

namespace quorvel::host {

namespace {

int scaled(int value, int dpi) {
    return static_cast<int>(std::lround(static_cast<double>(value) * dpi / kBaseDpi));
}

bool isHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

WindowRect scaleToDpi(const WindowRect& logical, int dpi) {
    if (dpi <= 0) {
        dpi = kBaseDpi;
    }
    return {scaled(logical.x, dpi), scaled(logical.y, dpi), scaled(logical.width, dpi),
            scaled(logical.height, dpi)};
}

std::string argumentToUtf8(std::u16string_view argument) {
    if (argument.size() > kMaxArgumentUnits) {
        argument = argument.substr(0, kMaxArgumentUnits);
        // The cut must not leave half of a pair that was whole in the argument.
        if (isHighSurrogate(argument.back())) {
            argument.remove_suffix(1);
        }
    }
    std::string out;
    out.reserve(argument.size() * 3);
    for (std::size_t i = 0; i < argument.size(); ++i) {
        const char16_t c = argument[i];
        if (isHighSurrogate(c)) {
            if (i + 1 >= argument.size() || !isLowSurrogate(argument[i + 1])) {
                return {};
            }
            const char16_t low = argument[++i];
            appendUtf8(out, 0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        } else if (isLowSurrogate(c)) {
            return {};
        } else {
            appendUtf8(out, c);
        }
    }
    return out;
}

std::optional<bool> darkTitleBar(std::optional<std::uint32_t> appsUseLightTheme) {
    if (!appsUseLightTheme) {
        return std::nullopt;
    }
    return *appsUseLightTheme == 0;
}

}  // namespace quorvel::host
