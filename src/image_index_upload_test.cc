/*
 * Runs the upload against a service double and compares what the service received with what the
 * caller got back. The fixture gives a test a fresh folder for its files, a started service and
 * client options that point to it. Files are registered by the hash of their bytes as they are
 * written, which ties an answer to the file it came from. The last test drives the HTTP client
 * directly, because it needs a gap between opening and sending.
 */
#include "src/image_index_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/home_testing.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {
namespace {

using service_double::Fault;
using service_double::ServiceDouble;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "k-7d1e-upload-secret";

struct Thumb {
  std::string name;
  std::string bytes;
  std::string content_type;  // expected
};

// The thumbnails live in the fresh home folder.
class IndexThumbnailsTest : public TempHomeTest {
 protected:
  void SetUp() override {
    // Must come first: it fills `home_`, which the next line copies.
    TempHomeTest::SetUp();
    dir_ = home_;
    service_.start();
  }

  // Short timeouts, so that a request that hangs ends its test as a failure within seconds. The
  // address is read from the service, which `SetUp` has started by then.
  ServerOptions options() const {
    ServerOptions o;
    o.base_url = service_.base_url();
    o.connect_timeout = std::chrono::seconds(2);
    o.transfer_timeout = std::chrono::seconds(5);
    return o;
  }

  // Writes the thumbnails and labels each by its bytes, so that an answer shows which
  // file's bytes arrived in its part.
  std::vector<std::filesystem::path> write(const std::vector<Thumb>& thumbs) {
    std::vector<std::filesystem::path> paths;
    for (size_t k = 0; k < thumbs.size(); ++k) {
      paths.push_back(dir_ / thumbs[k].name);
      // The stream is a temporary that closes at the end of the statement, so the bytes are on
      // file before the path is opened for upload.
      std::ofstream(paths.back(), std::ios::binary) << thumbs[k].bytes;
      // The label hangs on the hash of the bytes, so files in one batch need different contents;
      // two equal ones could not be told apart.
      service_.register_label(ServiceDouble::sha256_hex(thumbs[k].bytes), label(k));
    }
    return paths;
  }
  static std::string label(size_t k) { return "picture " + std::to_string(k); }

  std::filesystem::path dir_;
  ServiceDouble service_{4};
};

TEST_F(IndexThumbnailsTest, PartsInOrderThenRename) {
  const std::string hex = "3f2a9b0c4d5e6f708192a3b4c5d6e7c1";
  struct Case {
    const char* what;
    std::vector<Thumb> thumbs;
    bool rename;
  };
  const Case cases[] = {
      {"one thumbnail", {{hex + ".jpg", "jpeg bytes", "image/jpeg"}}, true},
      {"five, one large enough to be read in pieces",
       {{"a.jpg", "first", "image/jpeg"},
        {"b.png", std::string(300000, 'p') + "second", "image/png"},
        {"c.WEBP", "third", "image/webp"},
        {"d.JpG", "fourth", "image/jpeg"},
        {"e.qoi", "fifth", "application/octet-stream"}},
       true},
      {"a webp thumbnail", {{hex + ".webp", "webp bytes", "image/webp"}}, true},
      {"an empty file", {{hex + ".png", "", "image/png"}}, true},
      {"rename off", {{hex + ".jpg", "other bytes", "image/jpeg"}}, false},
      {"no thumbnails: the answer []", {}, true},
  };
  ServerClient client(kKey, options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the requests of earlier cases, so that the count of one below belongs to this case
    // alone.
    service_.clear_requests();
    auto answers = index_thumbnails(client, write(c.thumbs), c.rename);
    ASSERT_TRUE(answers) << app_error_debug(answers.error());

    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/image_indexes/v1");
    EXPECT_EQ(sent.authorization, std::string("Bearer ") + kKey);
    // The expected order of the whole form: five thumbnails give "thumbnail_0" to "thumbnail_4"
    // and then "rename", no thumbnails give "rename" alone.
    std::vector<std::string> names;
    for (size_t k = 0; k < c.thumbs.size(); ++k) names.push_back("thumbnail_" + std::to_string(k));
    names.push_back("rename");
    EXPECT_EQ(sent.part_names, names);
    EXPECT_EQ(sent.rename, c.rename ? "true" : "false");
    // `parts` counts the file parts only, without "rename". Both sizes are asserted, not just
    // expected, because the loop below indexes both lists by k.
    ASSERT_EQ(sent.parts.size(), c.thumbs.size());
    ASSERT_EQ(answers->size(), c.thumbs.size());
    for (size_t k = 0; k < c.thumbs.size(); ++k) {
      EXPECT_EQ(sent.parts[k].filename, c.thumbs[k].name);
      EXPECT_EQ(sent.parts[k].content_type, c.thumbs[k].content_type);
      // For the large file this is 300000 + 6 = 300006 bytes, so a piece lost in reading would
      // show.
      EXPECT_EQ(sent.parts[k].size, c.thumbs[k].bytes.size());
      // Vector and description follow from the label of file k's bytes, so two swapped parts or
      // answers would fail here even if the names were right.
      EXPECT_EQ((*answers)[k].vec, service_.vector_of(label(k)));
      EXPECT_EQ((*answers)[k].desc, "a picture of " + label(k));
      if (c.rename) {
        // The suggested name is the label with an underscore: "picture 0" comes back as
        // "picture_0".
        EXPECT_EQ((*answers)[k].name, "picture_" + std::to_string(k));
      } else {
        EXPECT_EQ((*answers)[k].name, std::nullopt);
      }
    }
  }
}

TEST(ThumbnailContentType, ByExtensionWithoutCase) {
  struct Case {
    const char* name;
    const char* type;
  };
  // The last five names fall through to the default: "jpeg" and "exr" are not in the table, "gz"
  // is what follows the last dot of "x.tar.gz", "png" has no dot and "x." has nothing after it.
  for (const Case& c :
       {Case{"x.jpg", "image/jpeg"}, Case{"x.PNG", "image/png"}, Case{"x.Gif", "image/gif"},
        Case{"x.bmp", "image/bmp"}, Case{"x.tiff", "image/tiff"}, Case{"x.ico", "image/x-icon"},
        Case{"x.tga", "image/x-tga"}, Case{"x.pbm", "image/x-portable-bitmap"},
        Case{"x.hdr", "image/vnd.radiance"}, Case{"x.avif", "image/avif"},
        Case{"x.jpeg", "application/octet-stream"}, Case{"x.exr", "application/octet-stream"},
        Case{"x.tar.gz", "application/octet-stream"}, Case{"png", "application/octet-stream"},
        Case{"x.", "application/octet-stream"}}) {
    EXPECT_EQ(thumbnail_content_type(c.name), c.type) << c.name;
  }
}

TEST_F(IndexThumbnailsTest, FailuresAreErrorsWithoutTheKey) {
  auto paths = write({{"a.jpg", "a", "image/jpeg"}, {"b.jpg", "b", "image/jpeg"}});
  ServerClient client(kKey, options());
  struct Case {
    Fault fault;
    AppError expected;
  };
  // The last two cases share one text: an empty body and a malformed one both fail the JSON check
  // that runs before the record decoder.
  const Case cases[] = {
      {Fault::Unauthorized, AppError::auth("apikey has been invalid")},
      {Fault::RightsLimit, AppError::rights_limit("image_index count not enough")},
      {Fault::ServerError,
       AppError::internal("unknown error, status: 500 Internal Server Error, message: oops")},
      {Fault::NoContent, AppError::internal("error decoding response body: not valid JSON")},
      {Fault::BadJson, AppError::internal("error decoding response body: not valid JSON")},
  };
  for (const Case& c : cases) {
    service_.set_fault(c.fault);
    auto answers = index_thumbnails(client, paths, true);
    ASSERT_FALSE(answers) << int(c.fault);
    EXPECT_EQ(answers.error(), c.expected) << app_error_debug(answers.error());
    // The key travels in the authorization header of the request, and must not surface in a text
    // that may be shown.
    EXPECT_THAT(app_error_display(answers.error()), Not(HasSubstr(kKey)));
  }
  // An answer item without its description fails the whole answer.
  auto missing = decode_image_index_answer(R"([{"vec":[1],"desc":"a"},{"vec":[1]}])");
  // The first item is complete and the second lacks `desc`; no partial list comes back.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AppError::internal("error decoding response body: missing field `desc`"));

  // The fault is cleared and the service stopped, so what fails now is the connection and not an
  // answered status.
  service_.set_fault(Fault::None);
  service_.stop();
  auto unreachable = index_thumbnails(client, paths, true);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), AppError::network(service_.base_url() + "/api/image_indexes/v1"));
  EXPECT_THAT(app_error_display(unreachable.error()), Not(HasSubstr(kKey)));
}

TEST_F(IndexThumbnailsTest, AFileThatCannotBeOpenedSendsNothing) {
  auto paths = write({{"a.jpg", "a", "image/jpeg"}, {"b.jpg", "b", "image/jpeg"}});
  // Placed between two good files, so "a.jpg" has already been opened when the missing one is met.
  paths.insert(paths.begin() + 1, dir_ / "gone.jpg");
  ServerClient client(kKey, options());
  // The second batch is the folder itself, a path that exists but is no file to upload. The batch
  // size, three against one, tells the two apart when the expected text is chosen.
  for (const auto& batch : {paths, std::vector<std::filesystem::path>{dir_}}) {
    auto answers = index_thumbnails(client, batch, true);
    ASSERT_FALSE(answers);
    EXPECT_EQ(answers.error().kind(), AppErrorKind::Internal);
    EXPECT_THAT(answers.error().text(), HasSubstr(batch.size() > 1 ? "gone.jpg" : dir_.string()));
    EXPECT_THAT(app_error_display(answers.error()), Not(HasSubstr(kKey)));
  }
  // Checked after both batches: neither reached the service, not even with the parts that could be
  // opened.
  EXPECT_TRUE(service_.requests().empty());
}

// A file that shrinks between opening and sending cannot meet the length its part
// declared; the request fails instead of arriving malformed or hanging.
TEST_F(IndexThumbnailsTest, AFileCutShortAfterOpeningFailsTheRequest) {
  auto paths = write({{"a.jpg", std::string(100000, 'a'), "image/jpeg"}});
  auto file = cloud::FormFile::open(paths[0].native());
  ASSERT_TRUE(file);
  ASSERT_EQ((*file)->size(), 100000u);
  // The open file still declares 100000 bytes while only 10 are left on disk.
  std::filesystem::resize_file(paths[0], 10);

  cloud::HttpOptions http;
  http.allow_http = true;
  cloud::HttpClient client(http);
  cloud::HttpRequest request;
  request.method = "POST";
  request.url = service_.base_url() + "/api/image_indexes/v1";
  cloud::FormPart thumbnail;
  thumbnail.name = "thumbnail_0";
  thumbnail.file = *file;
  thumbnail.filename = "a.jpg";
  request.form.push_back(std::move(thumbnail));
  auto response = client.send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, cloud::ErrorKind::Transport);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace zelvo_client
