// Test support: whether this build runs under AddressSanitizer or
// ThreadSanitizer. Their allocators keep freed memory in quarantine and pad
// every block, so tests that compare resident memory skip those comparisons.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport
