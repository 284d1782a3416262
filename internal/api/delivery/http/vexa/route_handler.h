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
//   3. add the row here, in registration order, with what it reads of a
//      request body (RouteBody);
//   4. describe the route in api/openapi.yaml.
// The table test of the uploader (handler_test.cc) resolves every row, and
// its body column, against the real handler; the router test serves every
// row; vexa_openapi_routes_test checks that api/openapi.yaml names exactly the
// rows of kRouteTable.
//
// The body column lets the transport know a route's body limit before the
// body arrives: it reads no more than that, and a request that the route
// refuses by its head alone (a declared length over the limit, or none where
// the route needs one) reaches the route at once, without its body being read
// and without "100 Continue", and is answered by the route's own refusal.
#pragma once

#include <string_view>

#include "pkg/api/http/mux.h"
#include "pkg/api/http/request.h"

namespace vexa {

// What a route reads of a request body, named by the limit that bounds it.
enum class RouteBody {
  kNone,          // nothing: the server's own body limit applies
  kJSON,          // a JSON object, within the JSON body limit
  kLogo,          // an image form within max_logo_size, its length declared
  kBanner,        // an image form within max_banner_size, its length declared
  kPreview,       // an image form within max_preview_size, its length declared
  kChannelImage,  // kLogo or kBanner by the path parameter image_type
  kAdBanners,     // the ad-banner form: two files within max_logo_size each
};

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // The method called `name` (a handler column of kRouteTable) bound to this
  // object, or an empty Handler when there is no such method. The returned
  // handler refers to this object, which must outlive it.
  virtual pkg::api::httpserver::Handler Resolve(std::string_view name) = 0;
  // The body limit of the rows whose body column is `body`, as the methods
  // serving them apply it; null: the server's own limit.
  virtual pkg::api::httpserver::BodyLimiter BodyLimitOf(RouteBody body) {
    (void)body;
    return nullptr;
  }
};

struct RouteTableRow {
  std::string_view method;
  std::string_view path;     // full pattern; begins with the group prefix "/v1" or "/v2"
  std::string_view handler;  // name of the route handler's method serving the row
  RouteBody body;            // what the method reads of a request body
};

// Every served API route, in registration order. A path segment ":name" is a
// path parameter read under that name; a literal segment wins over a
// parameter at the same place.
inline constexpr RouteTableRow kRouteTable[] = {
    {"POST", "/v1/uploader/generate-presigned-url", "GeneratePresignedURL", RouteBody::kNone},
    {"POST", "/v1/records/generate-presigned-url", "GeneratePresignedURL", RouteBody::kNone},
    {"POST", "/v1/admin/banners", "UploadBanner", RouteBody::kAdBanners},
    {"POST", "/v2/uppy/sign-s3", "GenerateNonMultipartPresignedURL", RouteBody::kJSON},
    {"POST", "/v2/uppy/s3/multipart", "CreateMultipartUpload", RouteBody::kJSON},
    {"GET", "/v2/uppy/s3/multipart/:uploadId", "GetUploadedParts", RouteBody::kNone},
    {"GET", "/v2/uppy/s3/multipart/:uploadId/:partNumber", "PrepareUploadPart", RouteBody::kNone},
    {"POST", "/v2/uppy/s3/multipart/:uploadId/complete", "CompleteMultipartUpload",
     RouteBody::kJSON},
    {"DELETE", "/v2/uppy/s3/multipart/:uploadId", "AbortMultipartUpload", RouteBody::kNone},
    {"POST", "/v2/channels/:channelID/upload-logo", "CreateLogo", RouteBody::kLogo},
    {"POST", "/v2/channels/:channelID/upload-banner", "CreateBanner", RouteBody::kBanner},
    {"POST", "/v2/channels/:channel_id/:image_type", "UploadChannelImage",
     RouteBody::kChannelImage},
    {"DELETE", "/v2/channels/:channel_id/:image_type", "DeleteChannelImage", RouteBody::kNone},
    {"POST", "/v2/records/:recordID/upload-preview", "CreatePreview", RouteBody::kPreview},
    {"POST", "/v2/playlists/:playlistID/upload-preview", "CreatePlaylistPreview",
     RouteBody::kPreview},
};

}  // namespace vexa
