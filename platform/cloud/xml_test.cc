/*
 * Checks how parse_xml and the URL helpers treat good and bad input. The XML cases go from one
 * realistic listing, read back through find_all and child_text, to documents that must come back
 * as error values. The URL cases cover splitting, the authority text and percent coding in both
 * directions.
 */
#include "platform/cloud/xml.h"

#include <gtest/gtest.h>

#include "platform/cloud/url.h"

namespace cloud {
namespace {

TEST(XmlTest, ReadsServiceAnswers) {
  auto doc = parse_xml(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- listing -->"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Contents><Key>a&amp;b &#x263A;</Key><Size>5</Size></Contents>"
      "<Contents><Key><![CDATA[<raw>]]></Key></Contents><IsTruncated>false</IsTruncated><Empty/>"
      "</ListBucketResult>");
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(doc->name, "ListBucketResult");
  auto contents = doc->find_all("Contents");
  ASSERT_EQ(contents.size(), 2u);
  // U+263A is E2 98 BA in UTF-8, so this covers a named entity and a hexadecimal reference.
  EXPECT_EQ(contents[0]->child_text("Key"), "a&b \xE2\x98\xBA");
  EXPECT_EQ(contents[1]->child_text("Key"), "<raw>");
  // A self-closing element is present with empty text, unlike the absent one below.
  EXPECT_EQ(doc->child_text("Empty"), "");
  EXPECT_FALSE(doc->child_text("Missing").has_value());
}

TEST(XmlTest, MalformedInputIsAnErrorNeverACrash) {
  const char* cases[] = {
      "",          "<a>",      "<a></b>", "<a>&bogus;</a>", "<a>&#xFFFFFFFF;</a>",
      "<a x=\"1>", "<a/><b/>", "<<<<<<<<"};
  for (const char* text : cases) {
    auto doc = parse_xml(text);
    EXPECT_FALSE(doc.has_value()) << text;
    if (!doc) {
      EXPECT_EQ(doc.error().kind, ErrorKind::Parse);
    }
  }
  std::string deep;
  for (int i = 0; i < 1000; ++i) deep += "<a>";
  EXPECT_FALSE(parse_xml(deep).has_value());
}

TEST(UrlTest, PartsAndEncoding) {
  auto url = parse_url("http://127.0.0.1:9000/bucket/a%20b?x=1#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, "127.0.0.1");
  EXPECT_EQ(url->port, 9000);
  EXPECT_EQ(url->path, "/bucket/a%20b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->authority(), "127.0.0.1:9000");
  // 443 is the https default and is dropped, whereas 9000 above is kept.
  EXPECT_EQ(parse_url("https://h:443/")->authority(), "h");
  EXPECT_FALSE(parse_url("ftp://h/").has_value());
  EXPECT_FALSE(parse_url("http://h:99999/").has_value());
  EXPECT_FALSE(parse_url("no-scheme").has_value());
  EXPECT_EQ(percent_encode("a b/c~", true), "a%20b/c~");
  EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
  // Malformed escapes pass through unchanged.
  EXPECT_EQ(percent_decode("a%2fb%zz%"), "a/b%zz%");
}

}  // namespace
}  // namespace cloud
