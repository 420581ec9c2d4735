#pragma once
#include <juce_core/juce_core.h>

namespace sorvel
{
// Connection timeout of the segment request.
constexpr int kSegmentRequestTimeoutMs = 120000;

// How often a cancel is looked for while the request body is still being sent.
constexpr int kSegmentCancelPollMs = 20;

// Test seam only: a shorter connection timeout for later segment requests of this process;
// 0 or a negative value restores kSegmentRequestTimeoutMs.
void setSegmentRequestTimeoutForTesting (int timeoutMs);

// A rendered-audio path the server may name: absolute, and an existing regular file (a link
// to one counts). Such a path is later read and, when caches are cleared, deleted.
bool isAcceptableRenderedFilePath (const juce::String& path);
} // namespace sorvel
