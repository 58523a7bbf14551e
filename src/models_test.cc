/*
 * Pins down the exact JSON text written for search results, and the records and error messages
 * that come out of decoding requests and answers. Where layout matters the writer's text is
 * compared byte for byte; where only the value matters it is parsed back. The decoders yield
 * either a record or an error, so the cases look at one side of that result, and they cover both
 * the form with named members and the form that gives a record as an array by position.
 */
#include "src/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zelvo_client {
namespace {

TEST(SearchResultsJson, MemberOrderNullsAndScores) {
  ZelvoResult a{"0123", "a.png", "/p/a.png", "/p", "/t/x.png", true, "a \"cat\"\n", 0.1f};
  ZelvoResult b{"4567", "b.png", "/p/b.png", "/p", "/t/y.png", false, std::nullopt, std::nullopt};
  EXPECT_EQ(search_results_json({a, b}),
            R"([{"id":"0123","name":"a.png","path":"/p/a.png","root":"/p","thumbnail":"/t/x.png",)"
            R"("idxed":true,"desc":"a \"cat\"\n","score":0.1},)"
            R"({"id":"4567","name":"b.png","path":"/p/b.png","root":"/p","thumbnail":"/t/y.png",)"
            R"("idxed":false,"desc":null,"score":null}])");
  EXPECT_EQ(search_results_json({}), "[]");

  // JSON has no spelling for NaN or the infinities, so such a score has to come out as null; a
  // bare word in its place would make the text unparseable.
  for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    b.score = bad;
    const Json parsed = Json::parse(search_results_json({b}));
    EXPECT_TRUE(parsed[0]["score"].is_null());
  }
  // The shortest text reads back as the same float.
  for (float score : {1.0f / 3.0f, 1e-7f, 3.4e38f, 0.0f, 12.0f}) {
    b.score = score;
    const Json parsed = Json::parse(search_results_json({b}));
    // The parser yields a double, so the value is narrowed before the comparison: 0.1f written as
    // 0.1 reads back as a double that differs from the widened 0.1f but rounds to the same float.
    EXPECT_EQ(static_cast<float>(parsed[0]["score"].get<double>()), score);
  }
  b.desc = std::string("\x01\t");
  EXPECT_NE(search_results_json({b}).find(R"("desc":"\u0001\t")"), std::string::npos);
}

TEST(RecordDecoders, TableOfCases) {
  // `model` decides which side of the result is examined; `error` is read only when it is empty.
  struct Case {
    const char* text;
    std::optional<SearchModel> model;
    const char* error;
  };
  // An unknown member is ignored, and `top` must be written as an integer that fits 64 unsigned
  // bits: 18446744073709551615 is the largest accepted, one more is read as floating point and
  // refused, and so is 1e1 although its value is whole.
  const Case cases[] = {
      {R"({"keyword":"cat","top":12})", SearchModel{"cat", 12}, nullptr},
      {R"({"keyword":"cat","top":12,"extra":[1]})", SearchModel{"cat", 12}, nullptr},
      {R"(["cat",12])", SearchModel{"cat", 12}, nullptr},
      {R"({"keyword":"cat","top":18446744073709551615})",
       SearchModel{"cat", 18446744073709551615ull}, nullptr},
      {R"({"keyword":"cat"})", std::nullopt, "missing field `top`"},
      {R"({"keyword":"cat","top":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"keyword":"cat","top":12.5})", std::nullopt,
       "invalid type: floating point `12.5`, expected u64"},
      {R"({"keyword":"cat","top":1e1})", std::nullopt,
       "invalid type: floating point `10`, expected u64"},
      {R"({"keyword":"cat","top":18446744073709551616})", std::nullopt,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"keyword":1,"top":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"(["cat",12,1])", std::nullopt,
       "invalid length 3, expected struct SearchModel with 2 elements"},
      {R"("cat")", std::nullopt, R"(invalid type: string "cat", expected struct SearchModel)"},
      {R"({"keyword":"cat","top":1,"top":2})", std::nullopt, "duplicate field `top`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = search_model_from_json(c.text);
    if (c.model) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error();
      EXPECT_EQ(*decoded, *c.model);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), c.error);
    }
  }

  EXPECT_EQ(rename_model_from_json(R"({"new":"/b","old":"/a"})"), (RenameModel{"/a", "/b"}));
  EXPECT_EQ(rename_model_from_json(R"(["/a"])").error(),
            "invalid length 1, expected struct RenameModel with 2 elements");
  EXPECT_EQ(rename_model_from_json("null").error(),
            "invalid type: null, expected struct RenameModel");
}

TEST(RecordDecoders, ImageIndexResp) {
  // In an object `name` may be absent or null, and both mean no name; the array form needs all
  // three elements.
  EXPECT_EQ(image_index_resp_from_json(R"({"vec":[1,0.5],"desc":"a dog"})"),
            (ImageIndexResp{{1.0f, 0.5f}, "a dog", std::nullopt}));
  EXPECT_EQ(image_index_resp_from_json(R"({"vec":[],"desc":"d","name":null})"),
            (ImageIndexResp{{}, "d", std::nullopt}));
  EXPECT_EQ(image_index_resp_from_json(R"([[2],"d","dog_1"])"),
            (ImageIndexResp{{2.0f}, "d", "dog_1"}));
  EXPECT_EQ(image_index_resp_from_json(R"({"vec":[1]})").error(), "missing field `desc`");
  EXPECT_EQ(image_index_resp_from_json(R"([[1],"d"])").error(),
            "invalid length 2, expected struct ImageIndexResp with 3 elements");
  EXPECT_EQ(image_index_resp_from_json(R"({"vec":["1"],"desc":"d"})").error(),
            R"(invalid type: string "1", expected f32)");
  // One bad item fails the whole answer.
  auto list = image_index_resps_from_json(R"([{"vec":[1],"desc":"a"},{"vec":[1]}])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "missing field `desc`");
  EXPECT_FALSE(image_index_resp_from_json("{\"vec\":[1],").has_value());
}

}  // namespace
}  // namespace zelvo_client
