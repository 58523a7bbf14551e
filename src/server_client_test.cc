/*
 * Runs the service client against ServiceDouble, a local HTTP service that records its requests
 * and can be told to fail in a chosen way. A fixture test starts its own double, calls
 * text_vectorize through a ServerClient and compares the result with what the double computed,
 * recorded or was told to do. Decoding, error mapping and base URL parsing are tested as plain
 * functions. The key tests add a SettingsStore in a temporary directory, and the last test pins
 * down the double's own key check and picture upload.
 */
#include "src/server_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/base/log.h"
#include "src/base_url.h"
#include "src/models.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {
namespace {

using service_double::Fault;
using service_double::ServiceDouble;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Holds only characters that percent_encode_query_value leaves alone, so the key keeps its
// spelling inside a request URL and a search for it finds it there too.
constexpr const char* kKey = "k-9f2c-secret-key";

class ServerClientTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.start(); }

  // The one-second transfer time-out ends the Fault::Hang cases quickly; the default would hold
  // each for five minutes.
  ServerOptions options() const {
    ServerOptions o;
    o.base_url = service_.base_url();
    o.connect_timeout = std::chrono::seconds(2);
    o.transfer_timeout = std::chrono::seconds(1);
    return o;
  }

  ServiceDouble service_{4};
};

TEST_F(ServerClientTest, TextsArriveUnchangedWithTheBearerKey) {
  ServerClient client(kKey, options());
  // The first text has characters that would end or split a query, a space and a two-byte letter;
  // the empty one must still be sent.
  for (std::string text : {"a b&c#d+e=f ü", ""}) {
    // Cleared in each round so that requests[0] belongs to this text; after the loop it is the
    // request of the empty text.
    service_.clear_requests();
    auto vec = text_vectorize(client, text);
    ASSERT_TRUE(vec) << app_error_debug(vec.error());
    EXPECT_EQ(*vec, service_.vector_of(text));
    auto requests = service_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].text, text);
    EXPECT_EQ(requests[0].authorization, std::string("Bearer ") + kKey);
  }
  EXPECT_EQ(service_.requests()[0].target, "/api/text_vectorize/v1?text=");
  // Encoding goes byte by byte: ü is C3 BC in UTF-8 and becomes %C3%BC.
  EXPECT_EQ(percent_encode_query_value("a b&c#d+e=f ü~._-"), "a%20b%26c%23d%2Be%3Df%20%C3%BC~._-");
}

// The longest text the page's box holds goes out, in any script; a longer one, such as a
// pasted page, is refused in words before anything is sent.
TEST_F(ServerClientTest, ATextPastTheLimitIsTooLongAndNotSent) {
  ServerClient client(kKey, options());
  std::string emoji;
  // U+1F600 takes four bytes in UTF-8, so 500 of them make exactly 2,000 bytes. The limit counts
  // bytes, not characters.
  for (int i = 0; i < 500; ++i) emoji += "\U0001F600";
  ASSERT_EQ(emoji.size(), kMaxVectorizeTextBytes);
  for (const std::string& text : {std::string(kMaxVectorizeTextBytes, 'a'), emoji}) {
    service_.clear_requests();
    auto vec = text_vectorize(client, text);
    ASSERT_TRUE(vec) << app_error_debug(vec.error());
    ASSERT_EQ(service_.requests().size(), 1u);
    EXPECT_EQ(service_.requests()[0].text, text);
  }
  service_.clear_requests();
  // 2,001 bytes is the first refused length. The double records what reaches it, so the empty list
  // after the loop shows that the refusal came before sending.
  for (size_t size : {kMaxVectorizeTextBytes + 1, size_t(20'000), size_t(1) << 20}) {
    auto vec = text_vectorize(client, std::string(size, 'a'));
    ASSERT_FALSE(vec) << size;
    EXPECT_EQ(app_error_display(vec.error()), "Internal error: description too long");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST(DecodeVectorAnswer, ArraysOfNumbersOnly) {
  auto good = decode_vector_answer(" [0.5, 1, -2e-3] \n");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<float>{0.5f, 1.0f, -0.002f}));
  EXPECT_EQ(decode_vector_answer("[]").value(), std::vector<float>{});
  struct Case {
    const char* body;
    const char* text;
  };
  // One element of the wrong type fails the whole array. "[1] 2" starts with a good array but
  // fails for what follows it, and an empty body is an error, not an empty vector.
  for (const Case& c : {Case{"{\"a\": 1}", "invalid type: object, expected a sequence"},
                        Case{"[1, \"a\"]", "invalid type: string, expected f32"},
                        Case{"[1, null]", "invalid type: null, expected f32"},
                        Case{"[1] 2", "not valid JSON"}, Case{"", "not valid JSON"}}) {
    auto bad = decode_vector_answer(c.body);
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error(),
              AppError::internal(std::string("error decoding response body: ") + c.text));
  }
}

TEST_F(ServerClientTest, FailedAnswersMapToTheirKinds) {
  ServerClient client(kKey, options());
  struct Case {
    Fault fault;
    AppError expected;
  };
  // NoContent and BadJson pass the status check and fail only in decoding. UriTooLong gets its
  // text from text_vectorize: map_error_response alone gives 414 the general "unknown error" text,
  // as the MapErrorResponse test shows.
  const Case cases[] = {
      {Fault::ServerError,
       AppError::internal("unknown error, status: 500 Internal Server Error, message: oops")},
      {Fault::Unauthorized, AppError::auth("apikey has been invalid")},
      {Fault::RightsLimit, AppError::rights_limit("image_index count not enough")},
      {Fault::Latin1,
       AppError::internal("unknown error, status: 500 Internal Server Error, message: café crème")},
      {Fault::NoContent, AppError::internal("error decoding response body: not valid JSON")},
      {Fault::BadJson, AppError::internal("error decoding response body: not valid JSON")},
      {Fault::UriTooLong, AppError::internal("description too long")},
  };
  for (const Case& c : cases) {
    service_.set_fault(c.fault);
    auto vec = text_vectorize(client, "x");
    ASSERT_FALSE(vec);
    EXPECT_EQ(vec.error(), c.expected) << app_error_debug(vec.error());
  }
  // A body that breaks off after a success head is a decoding failure, not a lost answer.
  service_.set_fault(Fault::Cut);
  auto cut = text_vectorize(client, "x");
  ASSERT_FALSE(cut);
  // Only the kind is compared, as the text comes from the HTTP client.
  EXPECT_EQ(cut.error().kind(), AppErrorKind::Internal);
}

TEST_F(ServerClientTest, NoAnswerIsNetworkWithTheUrl) {
  const std::string url = service_.base_url() + "/api/text_vectorize/v1?text=a%20b";
  {
    // A hang ends at the transfer time-out.
    service_.set_fault(Fault::Hang);
    ServerClient client(kKey, options());
    auto vec = text_vectorize(client, "a b");
    ASSERT_FALSE(vec);
    EXPECT_EQ(vec.error(), AppError::network(url));
    service_.release();
  }
  service_.stop();  // the port is now closed
  ServerClient client(kKey, options());
  auto vec = text_vectorize(client, "a b");
  ASSERT_FALSE(vec);
  EXPECT_EQ(vec.error(), AppError::network(url));
  EXPECT_EQ(app_error_display(vec.error()), "Network error: connect to host:" + url + " failed");
}

TEST(MapErrorResponse, StatusesCarryTheirReasonPhrase) {
  struct Case {
    int status;
    const char* shown;
  };
  // 599 has no reason phrase, and the space before the phrase goes too: "status: 599, message:
  // no".
  for (const Case& c :
       {Case{414, "414 URI Too Long"}, Case{431, "431 Request Header Fields Too Large"},
        Case{503, "503 Service Unavailable"}, Case{599, "599"}}) {
    cloud::HttpResponse response;
    response.status = c.status;
    response.body = "no";
    EXPECT_EQ(
        map_error_response(response),
        AppError::internal(std::string("unknown error, status: ") + c.shown + ", message: no"));
  }
}

TEST(DecodeBodyText, CharsetsMarksAndBadBytes) {
  struct Case {
    std::string body;
    const char* content_type;
    std::string text;
  };
  // The UTF-16 bodies need an explicit length, since a plain literal would end at its first zero
  // byte. A byte-order mark wins over the declared charset: FE FF reads as UTF-16BE although the
  // type says utf-8. The fifth byte of the "hi" body is half a unit, and 00 D8 is the lone
  // surrogate D800; each becomes U+FFFD. "a\xff" and "b" are separate literals because the b would
  // otherwise be read as another hex digit.
  const Case cases[] = {
      {"oops", "", "oops"},
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xe9", "text/plain;charset=\"latin1\"", "café"},
      {"\x80", "text/plain; charset=iso-8859-1", "€"},
      {"caf\xe9", "text/plain", "caf\xEF\xBF\xBD"},
      {"caf\xe9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=iso-8859-1", "hi"},
      {std::string("\xFF\xFEh\0i\0", 6), "", "hi"},
      {std::string("\xFE\xFF\0h\0i", 6), "text/plain; charset=utf-8", "hi"},
      {std::string("h\0i\0\0", 5), "text/plain; charset=UTF-16LE", "hi\xEF\xBF\xBD"},
      {std::string("\x00\xD8h\0", 4), "text/plain; charset=utf-16le", "\xEF\xBF\xBDh"},
      {"a\xff"
       "b",
       "text/plain; charset=utf-8",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text) << c.content_type;
  }
}

TEST(ServiceBaseUrl, OriginsOnlyAndPlainHttpOnlyForLoopback) {
  EXPECT_EQ(parse_service_base_url("https://api.example.test/").value(),
            "https://api.example.test");
  EXPECT_EQ(parse_service_base_url("https://h:8443").value(), "https://h:8443");
  EXPECT_EQ(parse_service_base_url("http://127.0.0.1:5000").value(), "http://127.0.0.1:5000");
  // Plain http is refused even for the name localhost, while the numeric loopback address above
  // passes. 99999 is past the highest port, 65535.
  for (const char* bad :
       {"http://example.test", "http://localhost:5000", "ftp://h", "h", "https://h/api",
        "https://h?x=1", "https://u@h", "https://h:99999", "https://"}) {
    EXPECT_FALSE(parse_service_base_url(bad)) << bad;
  }
}

// Run in their own processes (see CMakeLists.txt): the setting is read once.
TEST(ServiceBaseUrlSetting, ReadOnceFromTheEnvironment) {
  const char* expected = std::getenv("ZELVO_EXPECTED_SERVICE_URL");
  if (expected == nullptr) GTEST_SKIP() << "runs with its environment set";
  // This call must come before setenv: it fixes the value, and the second call shows that a later
  // change of the variable has no effect.
  EXPECT_EQ(service_base_url(), expected);
  setenv(std::string(kServiceUrlVariable).c_str(), "https://changed.example.test", 1);
  EXPECT_EQ(service_base_url(), expected);
  EXPECT_EQ(default_server_options().base_url, expected);
  // The page's HTTP permission is the same setting.
  const shell::HttpScope scope = service_http_scope();
  EXPECT_TRUE(scope.admit(std::string(expected) + "/api/check_apikey/v1"));
  EXPECT_FALSE(scope.admit("https://changed.example.test/api/check_apikey/v1"));
  // This URL begins with the text of the admitted origin but names another host, so a plain prefix
  // comparison would let it in.
  EXPECT_FALSE(scope.admit(std::string(expected) + ".evil.test/api/check_apikey/v1"));
}

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-key-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern holds the real directory name only after
    // this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_ = SettingsStore::open(dir_ / "Auth.json").value();
    service_.start();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  SettingsStoreRef store_;
  ServiceDouble service_{4};
};

TEST_F(KeyStoreTest, OnlyAStringKeyMakesAClient) {
  ServerOptions options;
  options.base_url = service_.base_url();
  EXPECT_EQ(init_server(*store_, options), nullptr);
  for (nlohmann::json value : {nlohmann::json(123), nlohmann::json(nullptr),
                               nlohmann::json::object(), nlohmann::json::array()}) {
    store_->set("apikey", value);
    EXPECT_EQ(init_server(*store_, options), nullptr) << value.dump();
    // The refused value still reads back unchanged: read_apikey takes any JSON type, and the test
    // for a string is init_server's.
    EXPECT_EQ(read_apikey(*store_), value);
  }
  store_->set("apikey", " spaced key ");
  auto client = init_server(*store_, options);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->apikey(), " spaced key ");
  EXPECT_EQ(client->base_url(), service_.base_url());
}

TEST_F(KeyStoreTest, TheKeyIsInNoLogRecordErrorOrDebugText) {
  base::LogCapture capture(base::LevelFilter::Trace);
  store_->set("apikey", kKey);
  ServerOptions options;
  options.base_url = service_.base_url();
  options.transfer_timeout = std::chrono::seconds(1);
  auto client = init_server(*store_, options);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(capture.contains("apikey found: true"));
  std::vector<AppError> errors;
  // None succeeds and adds no error; the other five faults add one each, and the stopped service
  // adds the sixth.
  for (Fault fault : {Fault::None, Fault::ServerError, Fault::Unauthorized, Fault::Hang, Fault::Cut,
                      Fault::BadJson}) {
    service_.set_fault(fault);
    auto vec = text_vectorize(*client, kKey);  // even a search for the key itself
    if (!vec) errors.push_back(vec.error());
    service_.release();
  }
  service_.stop();
  auto closed = text_vectorize(*client, "x");
  ASSERT_FALSE(closed);
  errors.push_back(closed.error());
  ASSERT_EQ(errors.size(), 6u);
  const std::string encoded_key = percent_encode_query_value(kKey);
  for (const AppError& error : errors) {
    for (const std::string& text :
         {error.text(), app_error_display(error), app_error_debug(error)}) {
      // The Network error carries the request URL, whose query is the searched text.
      std::string without_query = text.substr(0, text.find("?text="));
      EXPECT_THAT(without_query, ::testing::Not(HasSubstr(kKey))) << text;
    }
  }
  EXPECT_THAT(client->debug_string(), ::testing::Not(HasSubstr(kKey)));
  EXPECT_THAT(client->debug_string(), HasSubstr("<hidden>"));
  // Log lines are searched whole: unlike the Network error, they may not hold the key even inside
  // a request URL.
  for (const base::LogRecord& record : capture.records()) {
    EXPECT_THAT(record.line, ::testing::Not(HasSubstr(kKey))) << record.line;
    EXPECT_THAT(record.line, ::testing::Not(HasSubstr(encoded_key))) << record.line;
  }
}

}  // namespace
}  // namespace zelvo_client

namespace zelvo_client {
namespace {

// The double's other two endpoints, which the page and the upload use.
TEST(ServiceDoubleEndpoints, KeyCheckAndImageIndexes) {
  service_double::ServiceDouble service(4);
  service.start();
  service.add_key("typed-key", "token-1");
  httplib::Client http("127.0.0.1", service.port());
  auto checked = http.Get("/api/check_apikey/v1", {{"Authorization", "Bearer typed-key"}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->status, 200);
  EXPECT_EQ(nlohmann::json::parse(checked->body)["token"], "token-1");
  // The key check takes the typed key and gives back a token. The token itself is refused here,
  // and text_vectorize below has it the other way round.
  auto wrong = http.Get("/api/check_apikey/v1", {{"Authorization", "Bearer token-1"}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  // Once keys exist, only their tokens are accepted elsewhere.
  ServerOptions options;
  options.base_url = service.base_url();
  EXPECT_EQ(text_vectorize(ServerClient("typed-key", options), "x").error(),
            AppError::auth("apikey has been invalid"));
  EXPECT_TRUE(text_vectorize(ServerClient("token-1", options), "x"));

  const std::string red = "red-car-bytes";
  // Labels are found by the hash of the picture's bytes. The first picture therefore gets the
  // vector of "red car" and the name red_car; the second has no label and gets the vector of
  // "unknown".
  service.register_label(service_double::ServiceDouble::sha256_hex(red), "red car");
  httplib::MultipartFormDataItems form = {
      {"thumbnail_0", red, "0123.png", "image/png"},
      {"thumbnail_1", "other", "4567.jpg", "image/jpeg"},
      {"rename", "true", "", ""},
  };
  auto indexed = http.Post("/api/image_indexes/v1", {{"Authorization", "Bearer token-1"}}, form);
  ASSERT_TRUE(indexed);
  ASSERT_EQ(indexed->status, 200);
  auto answers = image_index_resps_from_json(indexed->body);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 2u);
  EXPECT_EQ((*answers)[0].vec, service.vector_of("red car"));
  EXPECT_EQ((*answers)[0].name, "red_car");
  EXPECT_EQ((*answers)[1].vec, service.vector_of("unknown"));
  EXPECT_EQ(service.vector_of("Red, car!"), service.vector_of("red car"));
  auto recorded = service.requests().back();
  // The rename item has no file name and is recorded as a field, which leaves two parts from three
  // form items.
  ASSERT_EQ(recorded.parts.size(), 2u);
  EXPECT_EQ(recorded.parts[0].name, "thumbnail_0");
  EXPECT_EQ(recorded.parts[0].filename, "0123.png");
  EXPECT_EQ(recorded.parts[0].content_type, "image/png");
  EXPECT_EQ(recorded.parts[0].size, red.size());
  EXPECT_EQ(recorded.rename, "true");

  // The shortened answer still parses: two pictures go out, one answer comes back, and
  // image_index_resps_from_json reports no error. The short vector below passes in the same way.
  service.set_fault(service_double::Fault::TooFewAnswers);
  auto few = http.Post("/api/image_indexes/v1", {{"Authorization", "Bearer token-1"}}, form);
  ASSERT_TRUE(few);
  EXPECT_EQ(image_index_resps_from_json(few->body)->size(), 1u);
  service.set_fault(service_double::Fault::ShortVec);
  auto short_vec = http.Post("/api/image_indexes/v1", {{"Authorization", "Bearer token-1"}}, form);
  ASSERT_TRUE(short_vec);
  EXPECT_EQ((*image_index_resps_from_json(short_vec->body))[0].vec.size(), 3u);
}

}  // namespace
}  // namespace zelvo_client
