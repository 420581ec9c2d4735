/*
 * Provides the one process-wide ProcessorTimings, shared by every caller.
 */
#include "plugin/ProcessorTimings.h"

namespace sorvel
{
ProcessorTimings& processorTimings()
{
    static ProcessorTimings timings;
    return timings;
}
} // namespace sorvel
