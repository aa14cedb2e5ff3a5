#include "account/CompanyBind.h"

namespace vanto {
int RequestCompanyBinding(CVantoLogin&, const char16_t*, bool) { return -1; }
int ParseBindResponse(const std::string&) { return -1; }
}  // namespace vanto
