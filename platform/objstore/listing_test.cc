// The listing answers of the cloud stores as peers may send them: malformed fields are
// errors naming the field, keys that are no object path are skipped.

#include "platform/objstore/internal/listing.h"

#include <gtest/gtest.h>

namespace objstore::internal {
namespace {

// Builds a page marked as not truncated, so that it needs no continuation token. Cases about the
// flag or the token write their own document instead. `tail` follows the objects and holds
// elements such as CommonPrefixes.
std::string s3_page(std::string_view contents, std::string_view tail = "") {
  return "<ListBucketResult><IsTruncated>false</IsTruncated>" + std::string(contents) +
         std::string(tail) + "</ListBucketResult>";
}

std::string azure_page(std::string_view blobs) {
  return "<EnumerationResults><Blobs>" + std::string(blobs) + "</Blobs></EnumerationResults>";
}

TEST(ListingTest, MalformedFieldsAreErrorsNamingTheField) {
  // `field` is text the error message must contain: an element name with its brackets for most XML
  // cases, a bare key for most JSON ones, and the format or "listing" when the whole answer is
  // unreadable.
  struct Case {
    const char* what;
    Result<ListPage> page;
    const char* field;
  };
  // The pages are parsed while this array is built, before the loop checks any of them. The
  // oversized S3 size has twenty nines, above the 64-bit maximum of 18446744073709551615. A GCS
  // size must be a string of plain digits, so both "1e3" and the bare number 12 are refused.
  const Case cases[] = {
      {"S3 size not a number",
       parse_s3_list_page(s3_page("<Contents><Key>a</Key><Size>ten</Size></Contents>")), "<Size>"},
      {"S3 size too large",
       parse_s3_list_page(
           s3_page("<Contents><Key>a</Key><Size>99999999999999999999</Size></Contents>")),
       "<Size>"},
      {"S3 size missing", parse_s3_list_page(s3_page("<Contents><Key>a</Key></Contents>")),
       "<Size>"},
      {"S3 date",
       parse_s3_list_page(s3_page(
           "<Contents><Key>a</Key><Size>1</Size><LastModified>soon</LastModified></Contents>")),
       "<LastModified>"},
      {"S3 truncated flag", parse_s3_list_page("<L><IsTruncated>maybe</IsTruncated></L>"),
       "<IsTruncated>"},
      {"S3 truncated without token", parse_s3_list_page("<L><IsTruncated>true</IsTruncated></L>"),
       "<NextContinuationToken>"},
      {"S3 not XML", parse_s3_list_page("<L><Contents>"), "listing"},
      {"Azure length",
       parse_azure_list_page(azure_page("<Blob><Name>a</Name><Properties><Content-Length>-1</"
                                        "Content-Length></Properties></Blob>")),
       "<Content-Length>"},
      {"GCS name type", parse_gcs_list_page(R"({"items":[{"name":7}]})"), "name"},
      {"GCS size", parse_gcs_list_page(R"({"items":[{"name":"a","size":"1e3"}]})"), "size"},
      {"GCS size type", parse_gcs_list_page(R"({"items":[{"name":"a","size":12}]})"), "size"},
      {"GCS etag type", parse_gcs_list_page(R"({"items":[{"name":"a","etag":{}}]})"), "etag"},
      {"GCS items type", parse_gcs_list_page(R"({"items":{}})"), "items"},
      {"GCS prefixes entry", parse_gcs_list_page(R"({"prefixes":[1]})"), "prefixes"},
      {"GCS token type", parse_gcs_list_page(R"({"nextPageToken":true})"), "nextPageToken"},
      {"GCS not JSON", parse_gcs_list_page("[1,"), "JSON"},
  };
  for (const Case& c : cases) {
    // Stops the test here, because the next check reads error(), which a page that parsed does not
    // have.
    ASSERT_FALSE(c.page.has_value()) << c.what;
    // Does not stop the test, so one run reports every message that lacks its field.
    EXPECT_NE(c.page.error().to_string().find(c.field), std::string::npos)
        << c.what << ": " << c.page.error().to_string();
  }
}

// Keys written by other tools ("p/a~b", "p//x") are skipped; the rest of the page lists.
TEST(ListingTest, KeysThatAreNoPathAreSkipped) {
  // The two bad keys carry valid sizes, so the key alone is what gets them skipped. The prefix
  // "p/a^b/" is dropped in the same way.
  auto s3 = parse_s3_list_page(
      s3_page("<Contents><Key>p/a~b</Key><Size>1</Size></Contents>"
              "<Contents><Key>p//x</Key><Size>1</Size></Contents>"
              "<Contents><Key>p/ok</Key><Size>3</Size><LastModified>2026-12-15T08:02:39.000Z</"
              "LastModified></Contents>",
              "<CommonPrefixes><Prefix>p/a^b/</Prefix></CommonPrefixes>"
              "<CommonPrefixes><Prefix>p/d/</Prefix></CommonPrefixes>"));
  ASSERT_TRUE(s3.has_value()) << s3.error().to_string();
  // The count proves that both bad keys are gone, and it has to hold before element 0 is read.
  ASSERT_EQ(s3->objects.size(), 1u);
  EXPECT_EQ(s3->objects[0].location.as_str(), "p/ok");
  EXPECT_EQ(s3->objects[0].size, 3u);
  ASSERT_EQ(s3->prefixes.size(), 1u);
  // The trailing slash of "p/d/" is not part of the path.
  EXPECT_EQ(s3->prefixes[0].as_str(), "p/d");

  // The skipped blob has no Properties at all, so a missing length must not turn a skipped key
  // into an error for the page.
  auto azure = parse_azure_list_page(
      azure_page("<Blob><Name>p/a~b</Name></Blob><Blob><Name>p/ok</Name><Properties>"
                 "<Content-Length>5</Content-Length></Properties></Blob>"));
  ASSERT_TRUE(azure.has_value()) << azure.error().to_string();
  ASSERT_EQ(azure->objects.size(), 1u);
  EXPECT_EQ(azure->objects[0].size, 5u);

  // Covers the empty segment of "p//x" among the items and "~" among the prefixes.
  auto gcs = parse_gcs_list_page(
      R"({"items":[{"name":"p//x","size":"1"},{"name":"p/ok","size":"2","generation":"9"}],)"
      R"("prefixes":["p/a~b/","p/d/"],"nextPageToken":"next"})");
  ASSERT_TRUE(gcs.has_value()) << gcs.error().to_string();
  ASSERT_EQ(gcs->objects.size(), 1u);
  // The object's generation comes back as its version.
  EXPECT_EQ(gcs->objects[0].version, "9");
  ASSERT_EQ(gcs->prefixes.size(), 1u);
  // Skipped entries must not cost the page its token, or the listing would end early.
  EXPECT_EQ(gcs->next, "next");
}

}  // namespace
}  // namespace objstore::internal
