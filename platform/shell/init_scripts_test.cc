#include "platform/shell/init_scripts.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// The facts enter the script as JSON strings, so no value can end the string early and
// run as code of its own.
TEST(InitScripts, FactsEnterTheBridgeAsStrings) {
  const std::string script =
      bridge_script({"main", "linux", "/", "http://127.0.0.1:1/\");alert(1);(\"\\"});
  EXPECT_NE(script.find(R"(base_url: "http://127.0.0.1:1/\");alert(1);(\"\\")"), std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(const label = "main";)"), std::string::npos);
  EXPECT_NE(script.find(R"(os_type: "linux", separator: "/")"), std::string::npos);
  EXPECT_EQ(script.find('%'), std::string::npos) << "a marker left in the script";
  EXPECT_EQ(channel_delivery_script(7, R"({"a":1})"),
            R"(window.__zelvo_channel && window.__zelvo_channel(7, {"a":1});)");
}

}  // namespace
}  // namespace shell
