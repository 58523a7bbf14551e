#pragma once

// `AppError`: the one error of the application. Every failure of a command, of the
// indexing routine and of start-up is one of five kinds, each with one text; the page
// sees it as its display text. Errors of the libraries below become `AppError` through
// the conversions here, which never fail.
//
// A plain value; thread-compatible.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quarndb/error.h"

namespace zelvo_client {

// The order is the kinds' numbering.
enum class AppErrorKind : uint8_t { Network, Internal, Auth, RightsLimit, ImgFormat };

class [[nodiscard]] AppError {
 public:
  AppError(AppErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static AppError network(std::string url) { return {AppErrorKind::Network, std::move(url)}; }
  static AppError internal(std::string text) { return {AppErrorKind::Internal, std::move(text)}; }
  static AppError auth(std::string text) { return {AppErrorKind::Auth, std::move(text)}; }
  static AppError rights_limit(std::string text) {
    return {AppErrorKind::RightsLimit, std::move(text)};
  }
  static AppError img_format(std::string text) {
    return {AppErrorKind::ImgFormat, std::move(text)};
  }

  // A database-layer error: `Internal` with its display text. Implicit, so that
  // QUARN_TRY carries database results into application results.
  AppError(quarndb::DatabaseError error);  // NOLINT

  AppErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool operator==(const AppError&) const = default;

 private:
  AppErrorKind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, AppError>;

// "Network error: connect to host:<url> failed", "Internal error: <text>",
// "Authentication error: <text>", "rights limit error: <text>", "image format error: <text>".
// This is what the page shows: a URL longer than kMaxShownUrl is cut before its query (or
// at that length) and followed by its length, and the positions in the program's sources
// that engine errors carry are left out of an internal error's text.
std::string app_error_display(const AppError& error);

inline constexpr size_t kMaxShownUrl = 200;
// "<url>" or its head, "… (<n> characters)".
std::string shown_url(std::string_view url);
// `text` without "<path>.cc:<line>:<column>" (or ".h"), and the ", " before one.
std::string without_source_locations(std::string_view text);
// The kind's name and the text as a quoted literal: Auth("server not ready").
std::string app_error_debug(const AppError& error);
// The display text as a JSON string, the form in which a failure is sent to the page.
std::string app_error_serialize(const AppError& error);

// The conversions of foreign errors.
// An HTTP-client failure: `Network` with the request's URL when it names one, else
// `Internal` with the client's display text.
AppError app_error_from_http(std::optional<std::string> url, std::string display);
AppError app_error_from_filesystem(const std::error_code& error);
AppError app_error_from_filesystem(const std::filesystem::filesystem_error& error);
// An image decoding or encoding failure, by its display text.
AppError app_error_from_image(std::string display);
AppError app_error_from_database(quarndb::DatabaseError error);

std::string_view app_error_kind_name(AppErrorKind kind);

}  // namespace zelvo_client
