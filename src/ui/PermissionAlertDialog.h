#pragma once
// The application's permission alert as a modal Qt dialog: the message, the informative text
// and the buttons in their order, the first one the default.

#include "session/PermissionGuard.h"

namespace panecast {

// Shows `alert` modally; gives the index of the pressed button, or -1 when it was closed.
int runPermissionAlert(const PermissionAlert& alert);

}  // namespace panecast
