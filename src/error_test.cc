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
  EXPECT_EQ(static_cast<int>(AppErrorKind::ImgFormat), 4);
}

TEST(AppError, ConversionsChooseTheKind) {
  EXPECT_EQ(app_error_from_http("http://127.0.0.1:1/x", "refused"),
            AppError::network("http://127.0.0.1:1/x"));
  EXPECT_EQ(app_error_from_http(std::nullopt, "error decoding response body"),
            AppError::internal("error decoding response body"));
  EXPECT_EQ(app_error_from_image("bad png"), AppError::internal("bad png"));
  const AppError fs = app_error_from_filesystem(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(fs.kind(), AppErrorKind::Internal);
  EXPECT_EQ(fs.text(), std::make_error_code(std::errc::permission_denied).message());
  const AppError db = quarndb::DatabaseError::table_not_found("img_idx");
  EXPECT_EQ(db, AppError::internal(quarndb::DatabaseError::table_not_found("img_idx").to_string()));
}

}  // namespace
}  // namespace zelvo_client
