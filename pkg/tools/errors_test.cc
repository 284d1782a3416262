/*
 * Runs a table of status and language pairs through NewJSONError and ToJSON and compares the whole
 * text, so key order and spacing are pinned along with the message.
 */
#include "pkg/tools/errors.h"

#include <gtest/gtest.h>

namespace pkg::tools {
namespace {

// The language match is exact: "en-US", "EN-EN", a leading space or a header list such as
// "en-EN,en;q=0.9" all fall back to Russian. A status without a text still writes "message", as an
// empty string.
TEST(ErrorsService, NewJSONError) {
  struct Case {
    int status;
    std::string language;
    std::string json;
  } cases[] = {
      {403, "en-EN", R"({"code":403,"message":"Forbidden"})"},
      {403, "", R"({"code":403,"message":"Запрещено"})"},
      {403, "fr-FR", R"({"code":403,"message":"Запрещено"})"},
      {409, "ru-RU", R"({"code":409,"message":""})"},
      {409, "en-EN", R"({"code":409,"message":"Conflict"})"},
      {401, "en", R"({"code":401,"message":"Вы не авторизованы"})"},
      {401, "en-US", R"({"code":401,"message":"Вы не авторизованы"})"},
      {401, "EN-EN", R"({"code":401,"message":"Вы не авторизованы"})"},
      {401, "en-EN,en;q=0.9", R"({"code":401,"message":"Вы не авторизованы"})"},
      {401, " en-EN", R"({"code":401,"message":"Вы не авторизованы"})"},
      {500, "en-EN", R"({"code":500,"message":"Internal Server Error"})"},
      {599, "en-EN", R"({"code":599,"message":""})"},
  };
  ErrorsService service;
  for (const auto& c : cases) {
    EXPECT_EQ(service.NewJSONError(c.status, c.language).ToJSON(), c.json)
        << c.status << " " << c.language;
  }
}

}  // namespace
}  // namespace pkg::tools
