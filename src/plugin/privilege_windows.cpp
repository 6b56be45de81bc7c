/*
 * Reports on Windows that plugins cannot run under users of their own, with the operator's reason.
 */
#include "plugin/privilege.h"

namespace plugin {

Privilege DetectPrivilege() {
  return {.can_switch_uid = false,
          .reason =
              "plugins are not supported on Windows yet: isolating them needs a dedicated "
              "local service account, which the installer does not create"};
}

}  // namespace plugin
