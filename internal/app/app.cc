#include "internal/app/app.h"

namespace app {

pkg::Status App::Start() { return pkg::Ok(); }

}  // namespace app
