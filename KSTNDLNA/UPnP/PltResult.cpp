/*
 * Maps each result code to a fixed English text; the views point at string literals, so they stay
 * valid for the whole run.
 */
#include "KSTNDLNA/UPnP/PltResult.h"

namespace kst::upnp {

std::string_view NPT_ResultText(NPT_Result result) {
  switch (result) {
    case NPT_SUCCESS:
      return "success";
    case NPT_FAILURE:
      return "failure";
    case NPT_ERROR_INVALID_PARAMETERS:
      return "invalid parameters";
    case NPT_ERROR_OUT_OF_MEMORY:
      return "out of memory";
    case NPT_ERROR_NO_SUCH_ITEM:
      return "no such item";
    case NPT_ERROR_OUT_OF_RANGE:
      return "out of range";
    case NPT_ERROR_INVALID_STATE:
      return "invalid state";
    case NPT_ERROR_INVALID_FORMAT:
      return "invalid format";
    case NPT_ERROR_INVALID_SYNTAX:
      return "invalid syntax";
    case NPT_ERROR_TIMEOUT:
      return "time-out";
    case NPT_ERROR_CONNECTION_REFUSED:
      return "connection refused";
    // Results are plain integers, so a value without a case of its own can arrive and still gets a
    // text.
    default:
      return "error";
  }
}

}  // namespace kst::upnp
