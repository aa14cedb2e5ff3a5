/*
 * Returns fixed POSIX wording for display; nothing here expands the variable or opens a file.
 */
#include "SystemDefaults.h"

namespace vanto::hostapp {

std::string DefaultLogFileText() { return "$XDG_STATE_HOME/vanto/vanto.log"; }

std::string DefaultMachineIdText() { return "/etc/machine-id, else /var/lib/dbus/machine-id"; }

}  // namespace vanto::hostapp
