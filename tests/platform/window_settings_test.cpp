/*
 * Checks the default values of WindowSettings, the text-to-enum conversions and how
 * webview_url_from classifies a parsed address. Defaults are read field by field; the boolean
 * flags are checked in two groups, one expected on and one expected off. Theme and title-bar style
 * fall back to a default value when the text does not match. Background throttling and scroll-bar
 * style give nullopt instead.
 */
#include "platform/window_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace platform;

TEST(WindowSettings, DefaultsAreTheWindowShellsNotAnyOneWindows) {
  WindowSettings s;
  EXPECT_EQ(s.label, "main");
  EXPECT_TRUE(s.create);
  ASSERT_TRUE(std::holds_alternative<AppPath>(s.url));
  EXPECT_EQ(std::get<AppPath>(s.url).path, "index.html");
  EXPECT_EQ(s.width, 800);
  EXPECT_EQ(s.height, 600);
  EXPECT_FALSE(s.center);
  // Each of the position and size-limit fields must convert to false, so setting any one of the
  // six makes this check fail.
  EXPECT_FALSE(s.x || s.y || s.min_width || s.min_height || s.max_width || s.max_height);
  // The flags whose default is on.
  for (bool on :
       {s.drag_drop_enabled, s.resizable, s.maximizable, s.minimizable, s.closable, s.focus, s.focusable,
        s.visible, s.decorations, s.shadow, s.allow_link_preview, s.general_autofill_enabled}) {
    // Each listed flag is copied into the initializer list, so a failing check reports only the
    // value; the loop does not say which field it was.
    EXPECT_TRUE(on);
  }
  for (bool off : {s.fullscreen, s.transparent, s.maximized, s.always_on_bottom, s.always_on_top,
                   s.visible_on_all_workspaces, s.content_protected, s.skip_taskbar, s.hidden_title,
                   s.accept_first_mouse, s.incognito, s.zoom_hotkeys_enabled, s.browser_extensions_enabled,
                   s.use_https_scheme, s.javascript_disabled, s.disable_input_accessory_view}) {
    EXPECT_FALSE(off);
  }
  EXPECT_EQ(s.title_bar_style, TitleBarStyle::kStandard);
  EXPECT_EQ(s.scroll_bar_style, ScrollBarStyle::kDefault);
  EXPECT_FALSE(s.theme || s.devtools || s.background_color || s.proxy_url || s.data_store_identifier);
}

// Theme text matches "dark" in any letter case but only as the whole string, so empty text, a
// longer word or a leading space gives light.
TEST(WindowSettings, TextRulesOfTheEnumLikeFields) {
  for (const char* dark : {"dark", "DARK", "Dark", "dArK"})
    EXPECT_EQ(theme_from_text(dark), Theme::kDark) << dark;
  for (const char* light : {"light", "", "darker", " dark", "Light"}) {
    EXPECT_EQ(theme_from_text(light), Theme::kLight) << light;
  }
  // Title-bar style text is case-sensitive: "Overlay" and unknown words both fall back to the
  // standard style.
  EXPECT_EQ(title_bar_style_from_text("transparent"), TitleBarStyle::kTransparent);
  EXPECT_EQ(title_bar_style_from_text("overlay"), TitleBarStyle::kOverlay);
  for (const char* other : {"visible", "Overlay", ""}) {
    EXPECT_EQ(title_bar_style_from_text(other), TitleBarStyle::kStandard) << other;
  }
  EXPECT_EQ(background_throttling_from_text("suspend"), BackgroundThrottling::kSuspend);
  // These two give no value on a mismatch, and matching is case-sensitive: "Suspend" and
  // "fluentoverlay" both give nullopt.
  EXPECT_EQ(background_throttling_from_text("Suspend"), std::nullopt);
  EXPECT_EQ(scroll_bar_style_from_text("fluentOverlay"), ScrollBarStyle::kFluentOverlay);
  EXPECT_EQ(scroll_bar_style_from_text("fluentoverlay"), std::nullopt);
}

TEST(WindowSettings, AParsedAddressIsExternalOnlyForHttpAndHttps) {
  auto external = webview_url_from(support::Url::parse("HTTPS://Work.Example/workspace").value());
  ASSERT_TRUE(std::holds_alternative<ExternalUrl>(external));
  EXPECT_EQ(std::get<ExternalUrl>(external).url.href(), "https://work.example/workspace");
  EXPECT_TRUE(std::holds_alternative<ExternalUrl>(
      webview_url_from(support::Url::parse("http://a.example/").value())));
  EXPECT_TRUE(
      std::holds_alternative<CustomUrl>(webview_url_from(support::Url::parse("velmiron://open").value())));
  EXPECT_TRUE(
      std::holds_alternative<CustomUrl>(webview_url_from(support::Url::parse("file:///tmp/x").value())));
}

}  // namespace
