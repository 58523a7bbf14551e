#include "src/error.h"

#include <fmt/format.h>

#include "platform/base/quoted.h"
#include "platform/shell/command.h"

namespace zelvo_client {

AppError::AppError(quarndb::DatabaseError error)
    : kind_(AppErrorKind::Internal), text_(error.to_string()) {}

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

std::string app_error_display(const AppError& error) {
  const std::string& text = error.text();
  switch (error.kind()) {
    case AppErrorKind::Network:
      return fmt::format("Network error: connect to host:{} failed", text);
    case AppErrorKind::Internal:
      return "Internal error: " + text;
    case AppErrorKind::Auth:
      return "Authentication error: " + text;
    case AppErrorKind::RightsLimit:
      return "rights limit error: " + text;
    case AppErrorKind::ImgFormat:
      return "image format error: " + text;
  }
  return "Internal error: " + text;
}

std::string app_error_debug(const AppError& error) {
  return fmt::format("{}({})", app_error_kind_name(error.kind()), base::debug_quoted(error.text()));
}

std::string app_error_serialize(const AppError& error) {
  return shell::json_string(app_error_display(error));
}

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
