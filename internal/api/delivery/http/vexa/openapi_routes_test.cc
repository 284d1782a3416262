// The API document (api/openapi.yaml) and the route table name the same API
// routes: every row of kRouteTable is an operation of the document, and every
// operation of the document under "/v1" or "/v2" is a row of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include <yaml-cpp/yaml.h>

#include "internal/api/delivery/http/vexa/route_handler.h"

namespace vexa {
namespace {

// "METHOD /path/:param" from a document path ("/path/{param}").
std::string RouteOf(std::string method, const std::string& path) {
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  std::string pattern;
  for (char c : path) {
    if (c == '{') {
      pattern.push_back(':');
    } else if (c != '}') {
      pattern.push_back(c);
    }
  }
  return method + " " + pattern;
}

std::set<std::string> DocumentedAPIRoutes(const YAML::Node& doc) {
  static const std::set<std::string> kMethods = {"get",  "put",   "post",    "delete",
                                                 "head", "patch", "options", "trace"};
  std::set<std::string> routes;
  for (const auto& item : doc["paths"]) {
    const auto path = item.first.as<std::string>();
    if (!path.starts_with("/v1/") && !path.starts_with("/v2/")) continue;
    for (const auto& op : item.second) {
      const auto key = op.first.as<std::string>();
      if (kMethods.contains(key)) routes.insert(RouteOf(key, path));
    }
  }
  return routes;
}

TEST(OpenAPIRoutes, DocumentAndRouteTableNameTheSameRoutes) {
  const YAML::Node doc = YAML::LoadFile(OPENAPI_DOCUMENT);
  const std::set<std::string> documented = DocumentedAPIRoutes(doc);
  std::set<std::string> table;
  for (const RouteTableRow& row : kRouteTable) {
    table.insert(std::string(row.method) + " " + std::string(row.path));
  }
  for (const auto& route : table) {
    EXPECT_TRUE(documented.contains(route)) << route << " is served but not in " OPENAPI_DOCUMENT;
  }
  for (const auto& route : documented) {
    EXPECT_TRUE(table.contains(route)) << route << " is documented but not a route";
  }
}

}  // namespace
}  // namespace vexa
