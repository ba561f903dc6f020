// The session backend as the command table sees it: the real backend of src/backend.
//
// The command table (commands.h) calls exactly the public operations of backend::Backend, each
// under the backend lock; KeyRequest and image_mime live beside it.
// Thread rules: called only with the backend lock held (see storage.h).
#pragma once

#include "backend/backend.h"

namespace velmora {

using Backend = backend::Backend;

}  // namespace velmora
