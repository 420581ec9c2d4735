#pragma once
#include <vector>

// Pieces of the score content conversion that the tests check on their own.
namespace sorvel::conversion
{
struct WedgeRamp
{
    double startTime;
    double endTime;
    double startLevel;
    double endLevel;
};

// Row of the dynamic ladder nearest to level; the lower row on a tie.
int nearestRung (double level);

// Level one rung above (direction +1) or below (-1) the rung nearest to level, kept on the ladder.
double ladderStep (double level, int direction);

// For each step i of count (time i × hop): the index of the first ramp in list order whose
// [start, end] holds that time, or -1. Costs steps plus ramps (log ramps), not their product.
std::vector<int> firstCoveringRamps (const std::vector<WedgeRamp>& ramps, int count, double hop);
} // namespace sorvel::conversion
