/*
 * Runs the path and URL scopes against a real folder tree and tables of URLs. The fixture builds a
 * temporary home with links that stay inside it or leave it, and points HOME there, because the
 * path scopes read HOME when they are made. Each table row pairs an input with the expected
 * verdict; separate checks look at the returned normalised text and at the error messages.
 */
#include "platform/shell/scopes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace shell {
namespace {

namespace fs = std::filesystem;

// A fresh home folder with a thumbnails folder, a file, and links into and out of it.
class ScopesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can restore it; stays unset if there was no HOME, which is not the
    // same as an empty one.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    std::string pattern = (fs::temp_directory_path() / "shell-scope-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so the folder's name can be read from pattern
    // only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    top_ = pattern;
    home_ = top_ / "home";
    outside_ = top_ / "outside";
    fs::create_directories(home_ / ".zelvo" / "thumbnails" / "abc");
    fs::create_directories(home_ / ".zelvo" / "db");
    fs::create_directories(home_ / "pictures");
    fs::create_directories(outside_);
    std::ofstream(home_ / ".zelvo" / "thumbnails" / "abc" / "1.jpg") << "x";
    std::ofstream(outside_ / "secret") << "x";
    fs::create_directory_symlink(outside_, home_ / "out");
    fs::create_directory_symlink(home_ / "pictures", home_ / "in");
    // This link stays inside the home folder but leaves the thumbnails folder, so the thumbnails
    // scope must refuse what lies behind it.
    fs::create_directory_symlink(home_ / ".zelvo" / "db", home_ / ".zelvo" / "thumbnails" / "db");
    setenv("HOME", home_.c_str(), 1);
  }
  // Also undoes the unsetenv of NoHomeNoScope, so no test changes HOME for the next.
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    // With an error code a failed clean-up raises no filesystem exception; remove_all deletes the
    // links themselves, not their targets.
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // Joins plain text instead of path components, so home("x") names a sibling of the folder and
  // ".." stays in the input.
  std::string home(std::string_view rest) const { return home_.string() + std::string(rest); }

  fs::path top_, home_, outside_;
  std::optional<std::string> old_home_;
};

TEST_F(ScopesTest, HomeFolderPaths) {
  auto scope = PathScope::home_folder();
  ASSERT_TRUE(scope.has_value());
  struct Case {
    std::string path;
    bool admitted;
  };
  const Case cases[] = {
      {home(""), true},
      {home("/"), true},
      {home("/pictures"), true},
      {home("/pictures/./new/file.jpg"), true},  // need not exist
      {home("/in/a.jpg"), true},                 // a link that stays inside
      {home("/.."), false},
      {home("/../etc"), false},
      {home("/pictures/../../etc"), false},
      {home("/missing/../../outside/secret"), false},
      {home("/missing/../out/secret"), false},  // a link reached after a missing folder
      {home("/out/secret"), false},             // a link out of the home folder
      {home("/out"), false},
      {home("x"), false},  // a sibling whose name extends HOME's
      {top_.string(), false},
      {"/etc/passwd", false},
      {"pictures/a.jpg", false},  // relative
      {std::string(home("/a\0b").data(), home("").size() + 4), false},
  };
  for (const Case& c : cases) {
    auto admitted = scope->admit(c.path);
    EXPECT_EQ(admitted.has_value(), c.admitted) << c.path;
    if (!admitted) {
      // The message repeats the path as it was given, not as resolved.
      EXPECT_EQ(admitted.error().message(), "forbidden path: " + c.path);
    }
  }
  // The link "in" is replaced by "pictures" in the result. canonical is needed on the expected
  // side because the temporary folder's own path may contain links.
  EXPECT_EQ(scope->admit(home("/in/a.jpg")).value(), fs::canonical(home_) / "pictures" / "a.jpg");
}

TEST_F(ScopesTest, ThumbnailPaths) {
  auto scope = PathScope::thumbnails();
  ASSERT_TRUE(scope.has_value());
  struct Case {
    std::string url_path;
    bool admitted;
  };
  // Escapes are decoded before the check: "abc%2F..%2F..%2Fdb" becomes "abc/../../db", which
  // climbs out of thumbnails to ".zelvo/db".
  const Case cases[] = {
      {home("/.zelvo/thumbnails/abc/1.jpg"), true},
      {home("/.zelvo/thumbnails/abc/../abc/1.jpg"), true},
      {home("/.zelvo/thumbnails/abc/%2E%2E/abc/1.jpg"), true},
      {home("/.zelvo/thumbnails/abc/../../db"), false},
      {home("/.zelvo/thumbnails/abc/%2E%2E/%2E%2E/db"), false},
      {home("/.zelvo/thumbnails/abc%2F..%2F..%2Fdb"), false},
      {home("/.zelvo/thumbnails/db/x"), false},  // a link out of the folder
      {home("/.zelvo/thumbnails"), false},       // the folder itself is no file
      {home("/.zelvo/thumbnails/"), false},
      {home("/.zelvo/thumbnailsx/1.jpg"), false},
      {home("/pictures/a.jpg"), false},  // the picture itself
      {home("/.zelvo/thumbnails/abc/1.jpg%00.png"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope->admit_url_path(c.url_path).has_value(), c.admitted) << c.url_path;
  }
}

TEST_F(ScopesTest, NoHomeNoScope) {
  // SetUp has just set HOME, so it is removed here; both scopes must then fail instead of falling
  // back to another folder.
  unsetenv("HOME");
  EXPECT_FALSE(PathScope::home_folder().has_value());
  EXPECT_FALSE(PathScope::thumbnails().has_value());
}

TEST(HttpScope, UrlsUnderTheBaseUrl) {
  struct Case {
    std::string_view base;
    std::string_view url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://svc.example.com", "https://svc.example.com/api/check_apikey/v1", true},
      {"https://svc.example.com", "https://svc.example.com", true},
      {"https://svc.example.com", "https://SVC.example.com:443/x?y=1#z", true},
      {"https://svc.example.com", "https://svc.example.com.evil.test/api", false},
      {"https://svc.example.com", "https://evil.test/?https://svc.example.com", false},
      {"https://svc.example.com", "https://svc.example.com@evil.test/", false},
      {"https://svc.example.com", "https://user@svc.example.com/", false},
      {"https://svc.example.com", "http://svc.example.com/api", false},
      {"https://svc.example.com", "https://svc.example.com:8443/api", false},
      {"https://svc.example.com", "https://example.com/api", false},
      {"https://svc.example.com", "svc.example.com/api", false},
      {"https://svc.example.com", "", false},
      {"https://svc.example.com/v2", "https://svc.example.com/v2/api", true},
      {"https://svc.example.com/v2/", "https://svc.example.com/v2", true},
      {"https://svc.example.com/v2", "https://svc.example.com/v2x/api", false},
      {"https://svc.example.com/v2", "https://svc.example.com/v2/../admin", false},
      {"https://svc.example.com/v2", "https://svc.example.com/admin", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1/api", false},
      {"not a url", "https://svc.example.com/", false},
  };
  for (const Case& c : cases) {
    const HttpScope scope([base = std::string(c.base)] { return base; });
    EXPECT_EQ(scope.admit(c.url).has_value(), c.admitted) << c.base << " : " << c.url;
  }
}

TEST(HttpScope, ReadsTheBaseUrlAtEachCheck) {
  std::string base = "https://a.example.com";
  // Captured by reference, so the assignment to base further down changes what the same scope
  // compares with.
  const HttpScope scope([&base] { return base; });
  // The returned text has the host in lower case, the default port dropped and the "." segment
  // removed.
  EXPECT_EQ(scope.admit("https://A.example.com:443/x/./y").value(),
            "https://a.example.com:443/x/y");
  base = "https://b.example.com";
  EXPECT_FALSE(scope.admit("https://a.example.com/x").has_value());
  EXPECT_EQ(scope.admit("https://a.example.com/x").error().message(),
            "url not allowed by the scope: https://a.example.com/x");
}

TEST(OpenerScope, FourPatterns) {
  struct Case {
    std::string_view url;
    bool admitted;
  };
  const Case cases[] = {
      {"https://example.com/page", true},
      {"HTTP://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+4912345", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)//https://x", false},
      {" https://example.com", true},  // opened as the parsed URL below
      {"https:", false},
      {"zelvo://localhost/index.html", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit_opener_url(c.url).has_value(), c.admitted) << c.url;
  }
  EXPECT_EQ(admit_opener_url(" HTTPS://Example.com").value(), "https://example.com");
}

}  // namespace
}  // namespace shell
