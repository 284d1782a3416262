// Definition of the opaque TLSContext, for the transport only.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "pkg/api/http/transport/tls.h"

namespace pkg::api::httpserver {

class TLSContext {
 public:
  TLSContext() : ctx(boost::asio::ssl::context::tls_server) {}
  boost::asio::ssl::context ctx;
};

}  // namespace pkg::api::httpserver
