/*
 * Turns failures of the libraries into the application's error, and that error into texts. The
 * conversions choose a kind and keep the foreign text whole; shortening happens only when the
 * display text is built, so the debug form still has everything. The form sent to the page is the
 * display text wrapped as a JSON string.
 */
#include "src/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/quoted.h"
#include "platform/shell/command.h"

namespace zelvo_client {

AppError::AppError(quarndb::DatabaseError error)
    : kind_(AppErrorKind::Internal), text_(error.to_string()) {}

// The views point at literals and stay valid for the whole run. The switch has no default, so a
// compiler can warn about a kind left out; the last return serves values outside the enum.
std::string_view app_error_kind_name(AppErrorKind kind) {
  switch (kind) {
    case AppErrorKind::Network:
      return "Network";
    case AppErrorKind::Internal:
      return "Internal";
    case AppErrorKind::Auth:
      return "Auth";
    case AppErrorKind::RightsLimit:
      return "RightsLimit";
    case AppErrorKind::ImgFormat:
      return "ImgFormat";
  }
  return "Internal";
}

namespace {

// The cast matters: isalnum on a negative char is undefined. Spaces, commas and colons are not
// path characters, so they end the walk back to a path's start.
bool is_path_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '/' || c == '.' ||
         c == '-';
}

// The length of "<digits>:<digits>" at `at`, or 0.
size_t line_and_column(std::string_view text, size_t at) {
  // For "156:59" the result is 6; for "12 has" it is 0, as no colon follows the digits.
  size_t i = at;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    return i > start;
  };
  if (!digits() || i >= text.size() || text[i] != ':') return 0;
  ++i;
  return digits() ? i - at : 0;
}

}  // namespace

// Works from dot to dot. In "a, quarn/x.h:1:2 then b" the dot is followed by "h:" and "1:2", the
// path is walked back to its q, the ", " before it is dropped, and "a then b" remains.
std::string without_source_locations(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // A location is "<path>.cc:<line>:<column>" (or .h), usually after ", ".
    const size_t dot = text.find('.', i);
    if (dot == std::string_view::npos) break;
    size_t ext = 0;
    if (text.substr(dot, 4) == ".cc:") ext = 4;
    if (text.substr(dot, 3) == ".h:") ext = 3;
    const size_t numbers = ext ? line_and_column(text, dot + ext) : 0;
    // No location at this dot: the text is kept up to and including it, so each pass moves
    // forward.
    if (numbers == 0) {
      out.append(text.substr(i, dot + 1 - i));
      i = dot + 1;
      continue;
    }
    // The walk back stops at i, so text already dealt with is never taken in again.
    size_t start = dot;
    while (start > i && is_path_char(text[start - 1])) --start;
    std::string_view before = text.substr(i, start - i);
    if (before.ends_with(", ")) before.remove_suffix(2);
    out.append(before);
    i = dot + ext + numbers;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string shown_url(std::string_view url) {
  if (url.size() <= kMaxShownUrl) return std::string(url);
  // Without a query, find gives npos and the minimum is kMaxShownUrl. The length shown is that of
  // the whole URL, in bytes.
  std::string_view head = url.substr(0, std::min(url.find('?'), kMaxShownUrl));
  return fmt::format("{}… ({} characters)", head, url.size());
}

std::string app_error_display(const AppError& error) {
  const std::string& text = error.text();
  switch (error.kind()) {
    case AppErrorKind::Network:
      return fmt::format("Network error: connect to host:{} failed", shown_url(text));
    case AppErrorKind::Internal:
      return "Internal error: " + without_source_locations(text);
    case AppErrorKind::Auth:
      return "Authentication error: " + text;
    case AppErrorKind::RightsLimit:
      return "rights limit error: " + text;
    case AppErrorKind::ImgFormat:
      return "image format error: " + text;
  }
  return "Internal error: " + text;
}

// Uses the raw text, so long URLs and source positions stay in.
std::string app_error_debug(const AppError& error) {
  return fmt::format("{}({})", app_error_kind_name(error.kind()), base::debug_quoted(error.text()));
}

std::string app_error_serialize(const AppError& error) {
  return shell::json_string(app_error_display(error));
}

// When there is a URL, the client's own text is dropped.
AppError app_error_from_http(std::optional<std::string> url, std::string display) {
  if (url) return AppError::network(std::move(*url));
  return AppError::internal(std::move(display));
}

AppError app_error_from_filesystem(const std::error_code& error) {
  return AppError::internal(error.message());
}

AppError app_error_from_filesystem(const std::filesystem::filesystem_error& error) {
  return AppError::internal(error.what());
}

AppError app_error_from_image(std::string display) {
  return AppError::internal(std::move(display));
}

AppError app_error_from_database(quarndb::DatabaseError error) {
  return AppError(std::move(error));
}

}  // namespace zelvo_client
