/*
 * Pins how Path turns text into keys and back. Some tests build paths by encoding whatever is
 * given (from, child), others check that parse refuses text not yet in that encoded form, and the
 * rest cover prefixes, local file names and URL paths. The tests share no state.
 */
#include "platform/objstore/path.h"

#include <gtest/gtest.h>

namespace objstore {
namespace {

TEST(PathTest, FromDropsEmptySegmentsAndEncodesParts) {
  EXPECT_EQ(Path::from("/a//b/").as_str(), "a/b");
  EXPECT_EQ(Path::from("").as_str(), "");
  // Dot segments are kept as encoded names rather than resolved, so five parts stay five;
  // from_absolute_path below resolves them instead.
  EXPECT_EQ(Path::from("a/./b/../c").as_str(), "a/%2E/b/%2E%2E/c");
  EXPECT_EQ(Path::from("x/50%#?.txt").as_str(), "x/50%25%23%3F.txt");
}

// `from` and `child` follow the rule `parse` checks: bytes that are not UTF-8 are
// encoded, valid multi-byte characters are kept.
TEST(PathTest, BytesThatAreNotUtf8AreEncoded) {
  struct Case {
    std::string raw;
    std::string encoded;
  };
  // Lone, truncated and overlong sequences are encoded byte by byte: \xc0\xaf is an overlong "/"
  // and must not become a separator. In the sixth case the four-byte character stays while the "~"
  // after it is encoded.
  const Case cases[] = {{"\xff", "%FF"},
                        {"a\xc3", "a%C3"},
                        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
                        {"\xc0\xaf", "%C0%AF"},
                        {"\xe2\x82", "%E2%82"},
                        {"\xf0\x9f\x98\x80~", "\xf0\x9f\x98\x80%7E"},
                        {"file-1.quarn", "file-1.quarn"},
                        {"ab~c", "ab%7Ec"},
                        {"ab\xc3\xa9#\x01", "ab\xc3\xa9%23%01"}};
  for (const Case& c : cases) {
    Path made = Path::from(c.raw);
    EXPECT_EQ(made.as_str(), c.encoded);
    EXPECT_EQ(Path().child(c.raw), made);
    // The encoded text has to parse unchanged: encoding it again would turn %FF into %25FF and
    // break the equality.
    auto parsed = Path::parse(made.as_str());
    ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
    EXPECT_EQ(*parsed, made);
  }
  EXPECT_EQ(Path::parse("a/\xff").error().kind(), PathErrorKind::NonUnicode);
}

// The argument is one segment whatever it holds, so a slash in it becomes %2F and the path grows
// by a single part.
TEST(PathTest, ChildEncodesOnePart) {
  Path base = Path::from("data");
  EXPECT_EQ(base.child(".").as_str(), "data/%2E");
  EXPECT_EQ(base.child("..").as_str(), "data/%2E%2E");
  EXPECT_EQ(base.child("a/b").as_str(), "data/a%2Fb");
  EXPECT_EQ(Path().child("x").as_str(), "x");
  EXPECT_EQ(base.child("a/b").parts().size(), 2u);
}

TEST(PathTest, ParseErrors) {
  struct Case {
    const char* text;
    PathErrorKind kind;
  };
  const Case cases[] = {
      {"a//b", PathErrorKind::EmptySegment}, {"a/../b", PathErrorKind::BadSegment},
      {"./b", PathErrorKind::BadSegment},    {"a/b#c", PathErrorKind::BadSegment},
      {"a/\x01", PathErrorKind::BadSegment}, {"a/\xff\xfe", PathErrorKind::NonUnicode},
  };
  for (const Case& c : cases) {
    auto parsed = Path::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.text;
  }
  EXPECT_EQ(Path::parse("a//b").error().to_string(), "Path \"a//b\" contained empty path segment");
  // One slash at either end is dropped, and %25 is taken as it stands, not encoded again.
  EXPECT_EQ(Path::parse("/a/b%25c/").value().as_str(), "a/b%25c");
}

TEST(PathTest, PrefixStripAndFilename) {
  Path path = Path::from("t/_versions/1.manifest");
  EXPECT_TRUE(path.prefix_matches(Path::from("t")));
  // Matching goes by whole segments, and "_ver" is just the start of "_versions".
  EXPECT_FALSE(path.prefix_matches(Path::from("t/_ver")));
  EXPECT_EQ(path.strip_prefix(Path::from("t")).value().as_str(), "_versions/1.manifest");
  auto mismatch = path.strip_prefix(Path::from("u"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), PathErrorKind::PrefixMismatch);
  EXPECT_EQ(path.filename(), "1.manifest");
  EXPECT_EQ(path.extension(), "manifest");
  EXPECT_EQ(Path::from("a/.hidden").extension(), "");
  EXPECT_EQ(path.ancestor(2).as_str(), "t/_versions");
  EXPECT_EQ(path.ancestor(9), path);
}

TEST(PathTest, LocalPathsRoundTrip) {
  // The "y/.." pair cancels out before encoding, and the literal "%" then becomes %25.
  auto path = Path::from_absolute_path("/tmp/x/./y/../z%q");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->as_str(), "tmp/x/z%25q");
  EXPECT_EQ(path->to_filesystem_path().value(), std::filesystem::path("/tmp/x/z%q"));
  EXPECT_EQ(Path::from_absolute_path("relative").error().kind(), PathErrorKind::InvalidPath);
  EXPECT_EQ(Path::from_filesystem_path("/no/such/folder/here").error().kind(),
            PathErrorKind::Canonicalize);
  // An encoded "." or ".." can never name a file outside the store's root.
  EXPECT_EQ(Path::from("a").child("..").to_filesystem_path("/r").error().kind(),
            PathErrorKind::InvalidPath);
  EXPECT_EQ(Path::parse("a/%2F").value().to_filesystem_path("/r").error().kind(),
            PathErrorKind::InvalidPath);
}

TEST(PathTest, UrlPathIsDecodedThenSplit) {
  // Decoding comes first, so %2F splits here, while child keeps it inside a part.
  EXPECT_EQ(Path::from_url_path("/bucket%20x//a%2Fb").value().as_str(), "bucket x/a/b");
}

}  // namespace
}  // namespace objstore
