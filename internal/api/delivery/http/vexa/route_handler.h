// The route table of the upload API and the interface through which the
// router finds the handler of each row.
//
// kRouteTable is the one list of API routes. Router::Start registers its rows
// in order; for each row it asks the route handler to Resolve the name in the
// row's handler column. A name that does not resolve stops start-up with an
// error naming the row, so no route can go unserved silently.
//
// To add a route:
//   1. write the method on the route handler (uploader::Handler), one file per
//      group of routes;
//   2. list it once in uploader::Handler::Resolve (handler.cc), by name;
//   3. add the row here, in registration order.
//   4. describe the route in api/openapi.yaml.
// The table test of the uploader (handler_test.cc) resolves every row against
// the real handler; the router test serves every row; vexa_openapi_routes_test
// checks that api/openapi.yaml names exactly the rows of kRouteTable.
#pragma once

#include <string_view>

#include "pkg/api/http/request.h"

namespace vexa {

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // The method called `name` (a handler column of kRouteTable) bound to this
  // object, or an empty Handler when there is no such method. The returned
  // handler refers to this object, which must outlive it.
  virtual pkg::api::httpserver::Handler Resolve(std::string_view name) = 0;
};

struct RouteTableRow {
  std::string_view method;
  std::string_view path;     // full pattern; begins with the group prefix "/v1" or "/v2"
  std::string_view handler;  // name of the route handler's method serving the row
};

// Every served API route, in registration order. A path segment ":name" is a
// path parameter read under that name; a literal segment wins over a
// parameter at the same place.
inline constexpr RouteTableRow kRouteTable[] = {
    {"POST", "/v1/uploader/generate-presigned-url", "GeneratePresignedURL"},
    {"POST", "/v1/records/generate-presigned-url", "GeneratePresignedURL"},
    {"POST", "/v1/admin/banners", "UploadBanner"},
    {"POST", "/v2/uppy/sign-s3", "GenerateNonMultipartPresignedURL"},
    {"POST", "/v2/uppy/s3/multipart", "CreateMultipartUpload"},
    {"GET", "/v2/uppy/s3/multipart/:uploadId", "GetUploadedParts"},
    {"GET", "/v2/uppy/s3/multipart/:uploadId/:partNumber", "PrepareUploadPart"},
    {"POST", "/v2/uppy/s3/multipart/:uploadId/complete", "CompleteMultipartUpload"},
    {"DELETE", "/v2/uppy/s3/multipart/:uploadId", "AbortMultipartUpload"},
    {"POST", "/v2/channels/:channelID/upload-logo", "CreateLogo"},
    {"POST", "/v2/channels/:channelID/upload-banner", "CreateBanner"},
    {"POST", "/v2/channels/:channel_id/:image_type", "UploadChannelImage"},
    {"DELETE", "/v2/channels/:channel_id/:image_type", "DeleteChannelImage"},
    {"POST", "/v2/records/:recordID/upload-preview", "CreatePreview"},
    {"POST", "/v2/playlists/:playlistID/upload-preview", "CreatePlaylistPreview"},
};

}  // namespace vexa
