#pragma once

namespace notation_host
{
// On a crash signal, writes the signal, the faulting address with the mapping that holds it (or
// that none does), the thread (its id, whether it is the main one, its name) and a backtrace to
// standard error, then dies of the signal as before: a rare crash in a test run leaves
// something to go on.
void installCrashReport();
} // namespace notation_host
