// Result codes of the UPnP layer.
//
// Our own implementation of the UPnP library layer the control point builds on.
// Results are plain integers because the control point, the media controller
// and the renderer tasks compare and pass them on unchanged: 0 success,
// negative failure.
#pragma once

#include <string_view>

namespace kst::upnp {

using NPT_Result = int;

constexpr NPT_Result NPT_SUCCESS = 0;
constexpr NPT_Result NPT_FAILURE = -1;
constexpr NPT_Result NPT_ERROR_INVALID_PARAMETERS = -20000;
constexpr NPT_Result NPT_ERROR_OUT_OF_MEMORY = -20002;
constexpr NPT_Result NPT_ERROR_NO_SUCH_ITEM = -20005;
constexpr NPT_Result NPT_ERROR_OUT_OF_RANGE = -20007;
constexpr NPT_Result NPT_ERROR_INVALID_STATE = -20009;
constexpr NPT_Result NPT_ERROR_INVALID_FORMAT = -20010;
constexpr NPT_Result NPT_ERROR_INVALID_SYNTAX = -20011;
constexpr NPT_Result NPT_ERROR_TIMEOUT = -20014;
// Nothing accepted the connection (refused, or no route to the host).
constexpr NPT_Result NPT_ERROR_CONNECTION_REFUSED = -20030;

inline bool NPT_SUCCEEDED(NPT_Result r) { return r == NPT_SUCCESS; }
inline bool NPT_FAILED(NPT_Result r) { return r != NPT_SUCCESS; }

// A short English text for log lines ("time-out", "invalid syntax" ...).
std::string_view NPT_ResultText(NPT_Result result);

}  // namespace kst::upnp
