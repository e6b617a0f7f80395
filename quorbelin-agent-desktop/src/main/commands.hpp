// The bodies of the commands the desktop shell answers itself, and the registration of the
// command bodies that live in the core library. Each group adds its rows to the table.
#pragma once

#include <string>
#include <string_view>

#include "main/dispatcher.hpp"

namespace qb::desktop {

// What desktop_platform answers on the platform this program was built for.
#if defined(__APPLE__)
inline constexpr std::string_view kDesktopPlatform = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kDesktopPlatform = "windows";
#else
inline constexpr std::string_view kDesktopPlatform = "linux";
#endif

// get_locale, set_locale, desktop_platform and the version command.
void register_shell_commands(CommandTable& table);

// Trims white space in the Unicode sense from both ends of a UTF-8 text.
std::string trim_unicode_space(std::string_view text);

}  // namespace qb::desktop
