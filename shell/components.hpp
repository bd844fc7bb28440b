// The shell's own components: their page scripts and the page commands they answer.
#pragma once

#include <memory>
#include <vector>

#include "platform/app.hpp"
#include "shell/channel.hpp"
#include "shell/page_events.hpp"

namespace shell {

// The built-in command groups, in the order their page scripts follow the program's components: path
// (constants only), event (listeners and emits, through `events`), window (its events to pages, dragging,
// the double-click toggle), webview (print), and the fetch of the messages `channels` holds.
std::vector<platform::Component> builtin_components(const std::shared_ptr<PageEvents>& events,
                                                    std::shared_ptr<ChannelStore> channels);

// The window-event names pages receive.
namespace window_events {
inline constexpr std::string_view kResize = "shell://resize";
inline constexpr std::string_view kMove = "shell://move";
inline constexpr std::string_view kCloseRequested = "shell://close-requested";
inline constexpr std::string_view kDestroyed = "shell://destroyed";
inline constexpr std::string_view kFocus = "shell://focus";
inline constexpr std::string_view kBlur = "shell://blur";
inline constexpr std::string_view kScaleChange = "shell://scale-change";
inline constexpr std::string_view kThemeChanged = "shell://theme-changed";
inline constexpr std::string_view kDragEnter = "shell://drag-enter";
inline constexpr std::string_view kDragOver = "shell://drag-over";
inline constexpr std::string_view kDragDrop = "shell://drag-drop";
inline constexpr std::string_view kDragLeave = "shell://drag-leave";
inline constexpr std::string_view kWindowCreated = "shell://window-created";
inline constexpr std::string_view kWebviewCreated = "shell://webview-created";
}  // namespace window_events

}  // namespace shell
