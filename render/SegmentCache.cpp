/*
 * Empties the cache by dropping every stored segment's audio.
 */
#include "render/SegmentCache.h"

void SegmentCache::clear()
{
    entries.clear();
}
