// The three scripts the window shell places at document start in the top frame of every page:
// the core bridge, which defines the one global object pages talk to the program through
// (window.__QUORBELIN__), and the clipboard and dialog bridges, which attach their members to
// it and do nothing when it does not exist.
//
// The core bridge never talks to the program directly. It hands each call, as a JSON text, to
// a relay that the shell runs in an isolated script world the page cannot reach; only that relay
// can post to the program, and the program learns the calling window from which window's
// content manager received the message, and the origin from that window's current URL. So a
// page (or an iframe in it) can make calls but can never claim to be another window or origin.
#pragma once

#include <string_view>

namespace qb::desktop {

// The placeholder the shell replaces with the window's label as a JSON string.
inline constexpr std::string_view kWindowLabelPlaceholder = "__QB_WINDOW_LABEL__";

// Names of the two DOM events that carry calls to the relay and replies back.
inline constexpr std::string_view kInvokeEventName = "__quorbelin_invoke";
inline constexpr std::string_view kReplyEventName = "__quorbelin_reply";

extern const std::string_view kCoreBridgeScript;
extern const std::string_view kClipboardBridgeScript;
extern const std::string_view kDialogBridgeScript;

}  // namespace qb::desktop
