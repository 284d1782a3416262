// The error that every failure caused by an unusable uploaded image wraps:
// corrupt, cut, empty, 0 x 0, not a format the library reads, beyond the image
// library's resource limits. Status 400. The image pipeline passes such errors
// on unchanged; the route handlers answer them like a failed resize, 400
// "Incorrect file, try another one", and test for them with Is(), not by text.
// The domain's interface names it for its callers as domain::ErrUnusableImage
// (internal/api/domain/download_stuff.h).
#pragma once

#include <string>
#include <utility>

#include "pkg/core/error.h"

namespace imaging {

inline const pkg::Error& ErrUnusableImage() {
  static const pkg::Error e("unusable image", 400);
  return e;
}

// An error with `text` caused by the input image (wraps ErrUnusableImage).
inline pkg::Error UnusableImageError(std::string text) {
  return pkg::Error::WithCause(std::move(text), ErrUnusableImage());
}

}  // namespace imaging
