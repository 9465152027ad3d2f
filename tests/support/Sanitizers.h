// KST_ASAN is 1 in a build with AddressSanitizer, whichever compiler made it
// (gcc says so with __SANITIZE_ADDRESS__, clang through __has_feature).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KST_ASAN 1
#endif
#endif
#ifndef KST_ASAN
#define KST_ASAN 0
#endif
