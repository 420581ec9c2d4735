/*
 * Static helpers that each return a JSON text fragment. quote, number and boolean encode scalars,
 * while array and object join values that are already encoded, so the caller builds nesting from
 * the inside out. Apart from escaping and the non-finite case, nothing is checked.
 */
#pragma once
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace notation_host
{
// Minimal JSON text builder: values are appended in order; the caller keeps the structure.
class Json
{
public:
    static std::string quote (const std::string& s)
    {
        std::string out = "\"";
        for (unsigned char c : s)
        {
            switch (c)
            {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c < 0x20)
                    {
                        char buf[8];
                        std::snprintf (buf, sizeof buf, "\\u%04x", c);
                        out += buf;
                    }
                    else
                        out += (char) c;
            }
        }
        return out + "\"";
    }

    static std::string number (double v)
    {
        // JSON has no NaN or infinity, so those become null.
        if (! std::isfinite (v))
            return "null";
        char buf[64];
        // Nine significant digits with trailing zeros dropped: 0.25 stays 0.25, and 1234567890
        // becomes 1.23456789e+09.
        std::snprintf (buf, sizeof buf, "%.9g", v);
        return buf;
    }

    static std::string boolean (bool b) { return b ? "true" : "false"; }

    static std::string array (const std::vector<std::string>& items)
    {
        std::string out = "[";
        for (size_t i = 0; i < items.size(); ++i)
            out += (i ? "," : "") + items[i];
        return out + "]";
    }

    static std::string strings (const std::vector<std::string>& items)
    {
        std::vector<std::string> q;
        for (auto& s : items)
            q.push_back (quote (s));
        return array (q);
    }

    // An object from key and already-encoded value pairs.
    static std::string object (const std::vector<std::pair<std::string, std::string>>& members)
    {
        std::string out = "{";
        for (size_t i = 0; i < members.size(); ++i)
            out += (i ? "," : "") + quote (members[i].first) + ":" + members[i].second;
        return out + "}";
    }
};
} // namespace notation_host
