/*
 * Finds an argument description by exact, case-sensitive name; the pointer refers into the
 * action's list.
 */
#include "KSTNDLNA/UPnP/PLT_ActionDesc.h"

namespace kst::upnp {

const PLT_ArgumentDesc* PLT_ActionDesc::GetArgumentDesc(std::string_view name) const {
  for (const auto& argument : arguments_)
    if (argument.GetName() == name) return &argument;
  return nullptr;
}

}  // namespace kst::upnp
