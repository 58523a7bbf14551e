/*
 * Checks the script scan against small pages, each aimed at one parsing rule, and the hash sources
 * against known SHA-256 digests.
 */
#include "platform/shell/page_scripts.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

TEST(PageScripts, ElementsInDocumentOrder) {
  struct Case {
    std::string_view html;
    std::vector<std::string> scripts;
  };
  // The page with a NUL byte is given its length, 20, because a view made from the bare literal
  // would stop at that byte. Its expected text is split before "b", which would otherwise be read
  // as another digit of the hex escape.
  const Case cases[] = {
      {"<p>no scripts</p>", {}},
      {"<script src=\"/a.js\" async=\"\"></script><script>one()</script>", {"", "one()"}},
      {"<SCRIPT type='module'>x</ScRiPt >", {"x"}},
      {"<script data-x=\"a>b\">y</script>", {"y"}},
      {"<script>if (a</b) {}</script>", {"if (a</b) {}"}},
      {"<script>a</scripts></script>", {"a</scripts>"}},
      {"<scripts>no</scripts><script>yes</script>", {"yes"}},
      {"<!-- <script>hidden</script> --><script>shown</script>", {"shown"}},
      {"<style>p::after{content:'<script>no</script>'}</style><script>s</script>", {"s"}},
      {"<title><script>t</script></title>", {}},
      {"<script>\r\nline\rbreaks\r\n</script>", {"\nline\nbreaks\n"}},
      {std::string_view("<script>a\0b</script>", 20),
       {"a\xEF\xBF\xBD"
        "b"}},
      {"<script>never closed", {"never closed"}},
      {"<script src=x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(page_script_texts(c.html), c.scripts) << c.html;
}

TEST(PageScripts, HashSources) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

}  // namespace
}  // namespace shell
