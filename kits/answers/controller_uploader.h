#pragma once
// The controller's real uploader: `ANSUploader` behind the controller's
// uploading interface, with the uploader's delegate calls passed on to the
// controller (held weakly; once it is gone, paths are empty and outcomes go
// nowhere). Made on the event queue by the controller's set-up; its calls
// run there too.
#include "kits/answers/controller.h"

namespace kits {

// Makes an `ANSUploader` over the event queue for each controller.
ANSUploaderFactory ANSControllerUploaderFactory();

}  // namespace kits
