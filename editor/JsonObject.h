#pragma once
#include <juce_core/juce_core.h>
#include <initializer_list>
#include <utility>

namespace sorvel
{
// A JSON object with its properties in the given order (the page reads some in order).
inline juce::var jsonObject (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (const auto& p : properties)
        o->setProperty (p.first, p.second);
    return juce::var (o);
}
} // namespace sorvel
