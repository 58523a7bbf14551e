/*
 * Pins the exact texts of the application's error, since the page shows them and the log keeps
 * them. Tables go through the display, debug and JSON forms, then through what the display leaves
 * out, and the last test checks which kind each conversion gives.
 */
#include "src/error.h"

#include <gtest/gtest.h>

namespace zelvo_client {
namespace {

TEST(AppError, DisplayDebugAndJsonOfEveryKind) {
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
  };
  // One row for each kind. The last text has quotes and a line break: the display form leaves them
  // as they are, the debug form escapes them.
  const Case cases[] = {
      {AppError::network("http://127.0.0.1:9/api"),
       "Network error: connect to host:http://127.0.0.1:9/api failed",
       R"(Network("http://127.0.0.1:9/api"))"},
      {AppError::internal(""), "Internal error: ", R"(Internal(""))"},
      {AppError::auth("server not ready"), "Authentication error: server not ready",
       R"(Auth("server not ready"))"},
      {AppError::rights_limit("image_index count not enough"),
       "rights limit error: image_index count not enough",
       R"(RightsLimit("image_index count not enough"))"},
      {AppError::img_format("say \"hi\"\n"), "image format error: say \"hi\"\n",
       R"(ImgFormat("say \"hi\"\n"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_error_display(c.error), c.display);
    EXPECT_EQ(app_error_debug(c.error), c.debug);
  }
  EXPECT_EQ(app_error_serialize(AppError::img_format("say \"hi\"\n")),
            R"("image format error: say \"hi\"\n")");
  // The kinds are numbered from 0 in the order of the enum, so inserting or moving one breaks this
  // check.
  EXPECT_EQ(static_cast<int>(AppErrorKind::ImgFormat), 4);
}

TEST(AppError, TheScreenGetsNoSourcePositionsAndNoHugeUrls) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // A location needs both line and column after the extension, so "file.cc:12 has" stays, as do
  // ordinary dots. With two locations in one text both go, each with its leading comma, and the
  // final full stop stays.
  const Case cases[] = {
      {"Query Execution error: no such column: x, quarn/dataset/scanner.cc:156:59",
       "Query Execution error: no such column: x"},
      {"a, quarn/x.h:1:2 then b, src/y.cc:30:4.", "a then b."},
      {"version 1.2 and file.cc are words", "version 1.2 and file.cc are words"},
      {"file.cc:12 has no column", "file.cc:12 has no column"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app_error_display(AppError::internal(c.text)),
              std::string("Internal error: ") + c.shown);
  }
  // The debug form, which goes to the log, keeps them.
  EXPECT_EQ(app_error_debug(AppError::internal("x, a.cc:1:2")), R"(Internal("x, a.cc:1:2"))");

  // The part before the letters is 46 characters long, which gives 1500046. The query starts at
  // index 40, well before the limit, so the cut falls there.
  const std::string huge =
      "http://127.0.0.1:9/api/text_vectorize/v1?text=" + std::string(1'500'000, 'a');
  const std::string shown = app_error_display(AppError::network(huge));
  EXPECT_EQ(shown,
            "Network error: connect to host:http://127.0.0.1:9/api/text_vectorize/v1… (1500046 "
            "characters) failed");
  // 19 characters and 300 more make 319. There is no query, so the cut falls at kMaxShownUrl.
  const std::string long_path = "http://127.0.0.1:9/" + std::string(300, 'p');
  EXPECT_EQ(app_error_display(AppError::network(long_path)),
            "Network error: connect to host:" + long_path.substr(0, kMaxShownUrl) +
                "… (319 characters) failed");
}

TEST(AppError, ConversionsChooseTheKind) {
  EXPECT_EQ(app_error_from_http("http://127.0.0.1:1/x", "refused"),
            AppError::network("http://127.0.0.1:1/x"));
  EXPECT_EQ(app_error_from_http(std::nullopt, "error decoding response body"),
            AppError::internal("error decoding response body"));
  EXPECT_EQ(app_error_from_image("bad png"), AppError::internal("bad png"));
  // The message text depends on the platform, so it is compared with what the same error code
  // gives here and not with a literal.
  const AppError fs = app_error_from_filesystem(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(fs.kind(), AppErrorKind::Internal);
  EXPECT_EQ(fs.text(), std::make_error_code(std::errc::permission_denied).message());
  // This compiles only because the constructor from a database error is implicit, which carrying
  // database results into application results relies on.
  const AppError db = quarndb::DatabaseError::table_not_found("img_idx");
  EXPECT_EQ(db, AppError::internal(quarndb::DatabaseError::table_not_found("img_idx").to_string()));
}

}  // namespace
}  // namespace zelvo_client
