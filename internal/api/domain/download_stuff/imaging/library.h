// Process-wide set-up and tear-down of the image library.
#pragma once

namespace imaging {

// Initialises the image library once for the process, before any transform.
void Genesis();
// Releases the image library at a normal end of the process.
void Terminus();

}  // namespace imaging
