// How the route handler hands its routes to the router, and the route table.
//
// The route handler lists the routes it serves; the router registers, in the
// order of kRouteTable, every row the handler provides. A row whose handler
// is missing is not registered, so its requests fall to the group catch-all
// (the group middleware, then 404).
//
//   std::vector<vexa::Route> Handler::Routes() {
//     return {{"POST", "/v2/uppy/sign-s3",
//              [this](pkg::api::httpserver::Request& r) { return
//              GenerateNonMultipartPresignedURL(r); }}};
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/request.h"

namespace vexa {

struct Route {
  std::string method;
  std::string path;  // full pattern, exactly as in kRouteTable
  pkg::api::httpserver::Handler handler;
};

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // The routes this handler serves; called once, by Router::Start.
  virtual std::vector<Route> Routes() = 0;
};

struct RouteTableRow {
  std::string_view method;
  std::string_view path;
  std::string_view handler;  // the route handler's method serving the row
};

// Every API route, in registration order. Paths begin with their group's
// prefix ("/v1" or "/v2").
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
