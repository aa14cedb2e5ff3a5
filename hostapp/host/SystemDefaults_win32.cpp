/*
 * Returns fixed Windows wording for display; nothing here expands the variable or reads the
 * registry.
 */
#include "SystemDefaults.h"

namespace vanto::hostapp {

std::string DefaultLogFileText() { return "%LOCALAPPDATA%\\Vanto\\vanto.log"; }

std::string DefaultMachineIdText() {
    return "the machine's MachineGuid, HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography";
}

}  // namespace vanto::hostapp
