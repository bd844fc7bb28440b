#include "shell/page_scripts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using shell::scripts::BridgeSettings;

int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

TEST(JsonLiteral, EscapesWhatCouldEndOrBreakTheLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"main", R"("main")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"line\nbreak\t", R"("line\nbreak\t")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"</script>", R"("</script>")"},
  };
  for (const Case& c : cases) EXPECT_EQ(shell::scripts::json_literal(c.in), c.out) << c.in;
}

TEST(BridgeScripts, FiveScriptsWithTheValuesAsLiterals) {
  BridgeSettings settings;
  settings.invoke_key = "0123456789abcdefghij";
  settings.window_label = "call-\"x\"";
  settings.webview_label = "call-\"x\"";
  auto scripts = shell::scripts::bridge_scripts(settings);
  ASSERT_EQ(scripts.size(), 5u);
  EXPECT_NE(scripts[0].find("Object.defineProperty(window, 'ipc'"), std::string::npos);
  EXPECT_NE(scripts[1].find("isShell"), std::string::npos);
  EXPECT_NE(scripts[2].find("const invokeKey = \"0123456789abcdefghij\";"), std::string::npos);
  EXPECT_NE(scripts[3].find(R"(currentWindow: { label: "call-\"x\"" })"), std::string::npos);
  EXPECT_NE(scripts[3].find(R"(currentWebview: { label: "call-\"x\"" })"), std::string::npos);
  EXPECT_NE(scripts[4].find(R"(deepFreeze({"pattern":"brownfield"}))"), std::string::npos);

  std::string all;
  for (const auto& s : scripts) all += s;
  EXPECT_EQ(count(all, "0123456789abcdefghij"), 1) << "the key is written once, in the request script";
  EXPECT_EQ(all.find("__TEMPLATE_"), std::string::npos);
}

TEST(BridgeScripts, TheLastScriptKeepsItsOrderAndFreezesOnlyWhenAsked) {
  BridgeSettings settings;
  settings.invoke_key = "k";
  auto plain = shell::scripts::bridge_scripts(settings)[4];
  EXPECT_EQ(plain.find("Object.freeze(Object.prototype)"), std::string::npos);
  const auto pattern = plain.find("__SHELL_PATTERN__");
  const auto ipc = plain.find("'ipc'");
  const auto invoke = plain.find("function invoke(");
  const auto delivery = plain.find("__internal_unstable_listeners_function_id__");
  ASSERT_NE(pattern, std::string::npos);
  EXPECT_LT(pattern, ipc);
  EXPECT_LT(ipc, invoke);
  EXPECT_LT(invoke, delivery);

  settings.freeze_prototype = true;
  auto frozen = shell::scripts::bridge_scripts(settings)[4];
  EXPECT_EQ(frozen.find("Object.freeze(Object.prototype)"), 0u);
}

TEST(DeliveryScript, ExactText) {
  const std::uint32_t ids[] = {3, 17};
  EXPECT_EQ(shell::scripts::delivery_script("desktop://set-status", R"({"status":"busy"})", ids),
            "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && "
            "fn({event: 'desktop://set-status', payload: {\"status\":\"busy\"}}, [3,17]) })()");
  EXPECT_EQ(shell::scripts::delivery_script("e", "null", {}),
            "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && "
            "fn({event: 'e', payload: null}, []) })()");
}

TEST(ComponentScripts, AllSixAreBuiltIn) {
  for (const char* name : {"notification", "opener", "path", "event_internals", "drag", "print"}) {
    EXPECT_FALSE(shell::scripts::component_script(name).empty()) << name;
  }
  EXPECT_NE(shell::scripts::component_script("print").find("plugin:webview|print"), std::string::npos);
}

TEST(Fill, LeavesTextThatIsNoPlaceholderAlone) {
  using V = std::pair<std::string_view, std::string>;
  const V values[] = {{"a", "1"}, {"b_c", "\"x\""}};
  EXPECT_EQ(shell::scripts::fill("__TEMPLATE_a__ + __TEMPLATE_b_c__;", values), "1 + \"x\";");
  EXPECT_EQ(shell::scripts::fill("__TEMPLATE_A__ __TEMPLATE_a_ __TEMPLATE_", values),
            "__TEMPLATE_A__ __TEMPLATE_a_ __TEMPLATE_");
}

}  // namespace
