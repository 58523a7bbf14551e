/*
 * Tests of `Url` that go through its public interface alone. The first test runs a table of texts
 * through `parse`, compares the parts, serialises the result and parses it again; the next lists
 * texts that must fail. The rest cover user info, decoding, setters and the conversion to and from
 * local file paths. No state is shared between tests, so each can run by itself.
 */
#include "platform/base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Url, ParsesStoreLocations) {
  struct Case {
    std::string_view text;
    std::string_view scheme;
    std::optional<std::string_view> host;
    std::optional<std::uint16_t> port;
    std::string_view path;
    std::optional<std::string_view> query;
    std::string_view serialised;
  };
  const Case cases[] = {
      {"s3://bucket/path/to/t.quarn",
       "s3",
       "bucket",
       {},
       "/path/to/t.quarn",
       {},
       "s3://bucket/path/to/t.quarn"},
      {"S3+DDB://bucket/t?ddbTableName=x",
       "s3+ddb",
       "bucket",
       {},
       "/t",
       "ddbTableName=x",
       "s3+ddb://bucket/t?ddbTableName=x"},
      {"s3://bucket", "s3", "bucket", {}, "", {}, "s3://bucket"},
      {"memory:///", "memory", "", {}, "/", {}, "memory:///"},
      {"file:///data/t", "file", "", {}, "/data/t", {}, "file:///data/t"},
      {"file:/data/t", "file", "", {}, "/data/t", {}, "file:///data/t"},
      {"file://localhost/a/./b/../c", "file", "localhost", {}, "/a/c", {}, "file://localhost/a/c"},
      {"http://HOST.example:8080/x",
       "http",
       "host.example",
       8080,
       "/x",
       {},
       "http://host.example:8080/x"},
      {"gs://Bucket/a b", "gs", "Bucket", {}, "/a%20b", {}, "gs://Bucket/a%20b"},
      {"az://c/%41%2e/x", "az", "c", {}, "/%41%2e/x", {}, "az://c/%41%2e/x"},
      {"  s3://b/\tk \n", "s3", "b", {}, "/k", {}, "s3://b/k"},
      {"C:\\data\\t", "c", {}, {}, "\\data\\t", {}, "c:\\data\\t"},
      {"C:/data/t", "c", {}, {}, "/data/t", {}, "c:/data/t"},
      {"http://[::1]:9000/b", "http", "[::1]", 9000, "/b", {}, "http://[::1]:9000/b"},
      {"s3://b/k?a=1#frag ment", "s3", "b", {}, "/k", "a=1", "s3://b/k?a=1#frag%20ment"},
      {"x:/.//c/d/..", "x", {}, {}, "//c/", {}, "x:/.//c/"},  // no authority on the way back
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    // An assertion that ends the test is needed here, since the lines below dereference `url`.
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host ? std::optional<std::string>(*c.host) : std::nullopt) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
    EXPECT_EQ(url->path(), c.path) << c.text;
    EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(*c.query) : std::nullopt)
        << c.text;
    EXPECT_EQ(url->to_string(), c.serialised) << c.text;
    EXPECT_EQ(url->has_drive_letter_scheme(), c.scheme.size() == 1) << c.text;
    // Serialising must lose nothing: the second parse has to give an equal value, even where the
    // text differs from the input.
    auto again = Url::parse(url->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *url) << c.text;
  }
}

TEST(Url, RejectsTextThatIsNoUrl) {
  // Among the reasons: "1abc" starts with a digit, 99999 does not fit a 16-bit port, http needs a
  // host, "[::1" lacks its closing bracket, and a file URL takes no port.
  for (std::string_view text : {"relative/dir", "/abs/path", "", "1abc://x", "~/x", "a b:c",
                                "http://host:99999/", "http://host:8x/", "http:///nohost",
                                "s3://bu cket/x", "http://[::1/", "file://h:1/x", "a://h:1:/x"}) {
    auto url = Url::parse(text);
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_EQ(url.error().kind(), ErrorKind::InvalidInput);
  }
}

TEST(Url, UserInfo) {
  auto url = Url::parse("s3://key:se%2Fcret@bucket/p").value();
  EXPECT_EQ(url.username(), "key");
  EXPECT_EQ(url.password(), "se%2Fcret");
  EXPECT_EQ(url.host(), "bucket");
  EXPECT_EQ(url.to_string(), "s3://key:se%2Fcret@bucket/p");
}

TEST(Url, DecodesPathAndQuery) {
  auto url = Url::parse("s3://b//a%20dir//x%2Fy/?k=v+w&flag&&e=%3D%zz&=z").value();
  // Decoding the whole path turns "%2F" into a real slash, so "x/y" looks like two segments here.
  // `path_segments` splits first and decodes afterwards, which keeps it as one.
  EXPECT_EQ(url.decoded_path(), "//a dir//x/y/");
  EXPECT_EQ(url.path_segments(), (std::vector<std::string>{"a dir", "x/y"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece in "&&" is skipped, "%3D" decodes to "=", the malformed "%zz" stays as
  // written, and "=z" yields an empty name.
  EXPECT_EQ(url.query_pairs(), (Pairs{{"k", "v w"}, {"flag", ""}, {"e", "=%zz"}, {"", "z"}}));
  EXPECT_EQ(percent_decode("%e2%82%ac%"), "\xE2\x82\xAC%");
  EXPECT_EQ(percent_encode("a b/é", "/"), "a%20b/%C3%A9");
}

TEST(Url, Setters) {
  auto url = Url::parse("s3+ddb://bucket/path/t?ddbTableName=x").value();
  ASSERT_TRUE(url.set_scheme("s3").has_value());
  url.set_query(std::nullopt);
  EXPECT_EQ(url.to_string(), "s3://bucket/path/t");
  // A rejected scheme leaves the URL as it was: the next check still sees "s3".
  EXPECT_FALSE(url.set_scheme("bad scheme").has_value());
  // With an authority present the path must start with a slash, so one is put in front.
  url.set_path("no/slash here");
  EXPECT_EQ(url.to_string(), "s3://bucket/no/slash%20here");
  url.set_query("a=1 2");
  url.set_fragment("f");
  EXPECT_EQ(url.to_string(), "s3://bucket/no/slash%20here?a=1%202#f");
}

TEST(Url, FilePaths) {
  // "#" and "?" must be escaped here, or parsing the text again would start a fragment or a query
  // in the middle of the path.
  auto url = Url::from_file_path("/data/my table/#1?/é").value();
  EXPECT_EQ(url.to_string(), "file:///data/my%20table/%231%3F/%C3%A9");
  EXPECT_EQ(url.to_file_path().value(), "/data/my table/#1?/é");
  EXPECT_EQ(Url::parse(url.to_string()).value().to_file_path().value(), "/data/my table/#1?/é");
  EXPECT_EQ(Url::parse("file://localhost/x/y").value().to_file_path().value(), "/x/y");
  EXPECT_FALSE(Url::from_file_path("relative").has_value());
  EXPECT_FALSE(Url::parse("file://server/x").value().to_file_path().has_value());
  EXPECT_FALSE(Url::parse("s3://b/x").value().to_file_path().has_value());
  EXPECT_FALSE(Url::parse("file:///a%00b").value().to_file_path().has_value());
}

}  // namespace
}  // namespace base
