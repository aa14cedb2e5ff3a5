#include "service/HostProxySetting.h"

#include <string.h>

#include <cstring>

#include <vanto/IAppCore.h>

#include "core/PluginContext.h"
#include "platform/Secret.h"

namespace vanto {

tagHostProxySetting::~tagHostProxySetting() {
    vanto::platform::WipeMemory(szPassword, sizeof szPassword);
    vanto::platform::WipeMemory(szUser, sizeof szUser);
    vanto::platform::WipeMemory(szHost, sizeof szHost);
}

void ReadHostProxySetting(tagHostProxySetting& setting, IAPP_interface::IAppCore* pCore) {
    ISetting* pSetting = GetHostInterface<ISetting>(u"setting_interface", pCore);
    if (!pSetting) return;
    setting.bInterface = true;
    setting.bSet =
        pSetting->GetProxySetting(&setting.nType, setting.szHost, &setting.nPort, &setting.bAuth,
                                  setting.szUser, setting.szPassword) != 0;
    // The host's buffers are 256 bytes; never trust them to be terminated.
    setting.szHost[tagHostProxySetting::kTextBytes - 1] = '\0';
    setting.szUser[tagHostProxySetting::kTextBytes - 1] = '\0';
    setting.szPassword[tagHostProxySetting::kTextBytes - 1] = '\0';
    if (setting.bSet && setting.bAuth == 0) {
        // Without credentials the texts are empty, and no byte of a password the host wrote
        // anyway stays behind the terminator.
        vanto::platform::WipeMemory(setting.szUser, sizeof setting.szUser);
        vanto::platform::WipeMemory(setting.szPassword, sizeof setting.szPassword);
    }
}

}  // namespace vanto
