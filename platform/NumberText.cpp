#include "platform/NumberText.h"
#include <locale>
#include <sstream>

namespace sorvel::platform
{
juce::String fixedPoint (double value, int decimals)
{
    std::ostringstream out;
    out.imbue (std::locale::classic());
    out.setf (std::ios_base::fixed, std::ios_base::floatfield);
    out.precision (juce::jlimit (0, 17, decimals));
    out << value;
    return juce::String (out.str());
}
} // namespace sorvel::platform
