// The JSON error body of every API failure and the localised status texts.
#pragma once

#include <string>
#include <string_view>

namespace pkg::tools {

// Answer languages the platform knows; only kEnglish changes behaviour here.
inline constexpr std::string_view kLanguageRussian = "ru-RU";
inline constexpr std::string_view kLanguageEnglish = "en-EN";
inline constexpr std::string_view kLanguageFrench = "fr-FR";

// {"code":<status>,"message":<text>}. The optional "validation_errors" and
// "additional_fields" members are never filled by this service and are
// therefore never written.
struct JSONError {
  int Code = 0;
  std::string Message;

  // Compact JSON without a line break (the response's JSON writer adds one).
  std::string ToJSON() const;
};

// The error service; stateless and safe to share.
class ErrorsService {
 public:
  // English status text when `language` is exactly "en-EN", the Russian text
  // otherwise (empty for a status without one).
  JSONError NewJSONError(int status, std::string_view language) const;
};

// Standard reason phrase of an HTTP status, or "" for an unknown status.
std::string_view StatusText(int status);

}  // namespace pkg::tools
