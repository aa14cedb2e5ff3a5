#include "account/AuthProp.h"

namespace vanto {
int FetchAuthProp(CVantoLogin&, CRunCancel*) { return 0; }
void ValidateAuthProp(std::u16string& s, const CVantoLogin&) { s.clear(); }
void BuildDefaultAuthProp(std::u16string&, const CVantoLogin&) {}
}  // namespace vanto
